// quic_peer is an independent QUIC peer for the interoperability tests and the benchmark, built
// on the quic-go package (TLS 1.3, one ALPN protocol, bidirectional streams only). Flags come
// before the mode; those of the QUIC settings apply to every mode.
//
//	quic_peer [flags] listen-echo
//	    Listens (-l, default 127.0.0.1:0) and prints one line "ADDR CERTFILE": the address and
//	    the certificate it serves (-cert/-key, or a self-signed P-256 one for "localhost"
//	    written to -certout). Echoes every stream it accepts and ends it with FIN.
//	quic_peer [flags] dial-echo ADDR
//	    Opens -streams concurrent streams, writes -bytes pattern bytes on each (then FIN), reads
//	    the echo to its FIN and compares; prints "OK streams=N bytes=B ms=T" and exits 0, or
//	    "FAIL reason" and exits 1. The server is verified against -ca (else the system roots)
//	    for the name -sni.
//	quic_peer [flags] sink [ADDR] and quic_peer [flags] source [ADDR]
//	    The benchmark's ends. Each stream starts with the client's 8-byte little-endian count
//	    n. Without ADDR they listen and print the line as listen-echo does: a sink then
//	    discards n bytes and answers "k", a source sends n bytes and FIN. With ADDR they dial
//	    the other kind of server: a source client sends n = -bytes bytes on each of -streams
//	    streams and waits for the "k"s, a sink client asks each stream for -bytes bytes and
//	    reads them to FIN. Neither waits for the other's FIN before answering (a client may
//	    have no half-close). A client prints "OK streams=N bytes=B ns=T cpu_us=C MBps=R"
//	    (time and its own CPU from after the handshake to the end of the last stream; B per
//	    stream).
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"os"
	"os/signal"
	"path/filepath"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	listenAddr    = flag.String("l", "127.0.0.1:0", "listen address (server modes)")
	certFile      = flag.String("cert", "", "certificate chain, PEM (server modes; default: self-signed)")
	keyFile       = flag.String("key", "", "private key, PEM (with -cert)")
	certOut       = flag.String("certout", "", "where the self-signed certificate is written (default: in the temporary folder, removed on SIGINT/SIGTERM)")
	alpn          = flag.String("alpn", "trl", "the ALPN protocol offered or required")
	idle          = flag.Duration("idle", 30*time.Second, "MaxIdleTimeout")
	handshakeIdle = flag.Duration("handshake-idle", 5*time.Second, "HandshakeIdleTimeout")
	keepAlive     = flag.Duration("keepalive", 0, "KeepAlivePeriod (0: off)")
	maxStreams    = flag.Int64("maxstreams", 100, "MaxIncomingStreams (negative: none)")
	streams       = flag.Int("streams", 1, "concurrent streams (client modes)")
	nbytes        = flag.Int64("bytes", 1<<20, "bytes per stream (client modes)")
	caFile        = flag.String("ca", "", "trusted CA certificates, PEM (client modes; default: the system roots)")
	sni           = flag.String("sni", "localhost", "server name sent and verified (client modes)")
)

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL "+format+"\n", args...)
	os.Exit(1)
}

func quicConfig() *quic.Config {
	return &quic.Config{
		Versions:             []quic.VersionNumber{quic.Version1},
		MaxIdleTimeout:       *idle,
		HandshakeIdleTimeout: *handshakeIdle,
		KeepAlivePeriod:      *keepAlive,
		MaxIncomingStreams:   *maxStreams,
		// No unidirectional streams: the tunnel uses none.
		MaxIncomingUniStreams: -1,
	}
}

// Pattern is the bytes stream `index` of a test carries: different on every stream, so that
// bytes crossing streams show.
func Pattern(n int64, index int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*7 + (i>>11)*13 + index*31) % 251)
	}
	return b
}

func cpu() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Utime.Nano()/1000 + ru.Stime.Nano()/1000
}

// selfSigned makes a P-256 certificate for "localhost", writes it as PEM and returns it.
func selfSigned() (tls.Certificate, string) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	tmpl := x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "localhost"},
		DNSNames:              []string{"localhost"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	path := *certOut
	if path == "" {
		path = filepath.Join(os.TempDir(), fmt.Sprintf("quic_peer-%d.pem", os.Getpid()))
		signals := make(chan os.Signal, 1)
		signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
		go func() {
			<-signals
			os.Remove(path)
			os.Exit(1)
		}()
	}
	pemBytes := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	if err := os.WriteFile(path, pemBytes, 0o644); err != nil {
		fail("write %s: %v", path, err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, path
}

// listen starts the server of the server modes and prints its line.
func listen() quic.Listener {
	var cert tls.Certificate
	path := *certFile
	if path != "" {
		var err error
		if cert, err = tls.LoadX509KeyPair(*certFile, *keyFile); err != nil {
			fail("load %s: %v", *certFile, err)
		}
	} else {
		cert, path = selfSigned()
	}
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{*alpn},
		MinVersion:   tls.VersionTLS13,
	}
	ln, err := quic.ListenAddr(*listenAddr, tlsConf, quicConfig())
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Printf("%s %s\n", ln.Addr(), path)
	return ln
}

// serve accepts connections and hands each stream to `handle`.
func serve(handle func(quic.Stream)) {
	ln := listen()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		go func(conn quic.Connection) {
			if got := conn.ConnectionState().TLS.NegotiatedProtocol; got != *alpn {
				conn.CloseWithError(0x100+120, "no application protocol")
				return
			}
			for {
				st, err := conn.AcceptStream(context.Background())
				if err != nil {
					// Only an end other than the client's normal close is worth a line.
					var closed *quic.ApplicationError
					if !errors.As(err, &closed) || closed.ErrorCode != 0 {
						fmt.Fprintf(os.Stderr, "quic_peer: connection from %s ended: %v\n", conn.RemoteAddr(), err)
					}
					return
				}
				go handle(st)
			}
		}(conn)
	}
}

func echo(st quic.Stream) {
	io.Copy(st, st)
	st.Close()
}

func readCount(st quic.Stream) (int64, bool) {
	var hdr [8]byte
	if _, err := io.ReadFull(st, hdr[:]); err != nil {
		return 0, false
	}
	return int64(binary.LittleEndian.Uint64(hdr[:])), true
}

// discard reads n bytes (or to the end when n < 0) in large reads and returns how many came.
func discard(r io.Reader, n int64) (int64, error) {
	buf := make([]byte, 64<<10)
	var got int64
	for n < 0 || got < n {
		want := int64(len(buf))
		if n >= 0 && n-got < want {
			want = n - got
		}
		k, err := r.Read(buf[:want])
		got += int64(k)
		if err != nil {
			return got, err
		}
	}
	return got, nil
}

func send(w io.Writer, n int64) error {
	buf := make([]byte, 64<<10)
	for left := n; left > 0; {
		k := int64(len(buf))
		if left < k {
			k = left
		}
		if _, err := w.Write(buf[:k]); err != nil {
			return err
		}
		left -= k
	}
	return nil
}

// The server ends of the benchmark answer without waiting for the client's FIN (a client may
// have no half-close), then read to it, so that the stream is done both ways and its credit
// returns.
func sinkStream(st quic.Stream) {
	n, ok := readCount(st)
	if !ok {
		st.CancelWrite(1)
		return
	}
	if _, err := discard(st, n); err != nil {
		st.CancelWrite(1)
		return
	}
	st.Write([]byte{'k'})
	st.Close()
	discard(st, -1)
}

func sourceStream(st quic.Stream) {
	n, ok := readCount(st)
	if !ok {
		st.CancelWrite(1)
		return
	}
	send(st, n)
	st.Close()
	discard(st, -1)
}

func dial(addr string) quic.Connection {
	tlsConf := &tls.Config{
		ServerName: *sni,
		NextProtos: []string{*alpn},
		MinVersion: tls.VersionTLS13,
	}
	if *caFile != "" {
		pemBytes, err := os.ReadFile(*caFile)
		if err != nil {
			fail("read %s: %v", *caFile, err)
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pemBytes) {
			fail("no certificate in %s", *caFile)
		}
		tlsConf.RootCAs = pool
	}
	conn, err := quic.DialAddr(addr, tlsConf, quicConfig())
	if err != nil {
		fail("dial %s: %v", addr, err)
	}
	if got := conn.ConnectionState().TLS.NegotiatedProtocol; got != *alpn {
		fail("negotiated ALPN %q, not %q", got, *alpn)
	}
	return conn
}

// onStreams runs `work` on -streams concurrent new streams of `conn` and returns the first
// error, with 60 s for all of them.
func onStreams(conn quic.Connection, work func(st quic.Stream, index int) error) error {
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := conn.OpenStreamSync(ctx)
			if err != nil {
				errs <- fmt.Errorf("open stream %d: %w", i, err)
				return
			}
			deadline, _ := ctx.Deadline()
			st.SetDeadline(deadline)
			if err := work(st, i); err != nil {
				errs <- fmt.Errorf("stream %d: %w", i, err)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	return <-errs
}

func dialEcho(addr string) {
	conn := dial(addr)
	start := time.Now()
	err := onStreams(conn, func(st quic.Stream, i int) error {
		data := Pattern(*nbytes, i)
		written := make(chan error, 1)
		go func() {
			_, err := st.Write(data)
			if err == nil {
				err = st.Close()
			}
			written <- err
		}()
		back, err := io.ReadAll(st)
		if err != nil {
			return fmt.Errorf("read after %d bytes: %w", len(back), err)
		}
		if err := <-written; err != nil {
			return fmt.Errorf("write: %w", err)
		}
		if !bytes.Equal(data, back) {
			return fmt.Errorf("the echo of %d bytes differs (%d came back)", len(data), len(back))
		}
		return nil
	})
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("OK streams=%d bytes=%d ms=%d\n", *streams, *nbytes, time.Since(start).Milliseconds())
	conn.CloseWithError(0, "")
}

func client(addr string, upload bool) {
	conn := dial(addr)
	start, cpu0 := time.Now(), cpu()
	err := onStreams(conn, func(st quic.Stream, i int) error {
		var hdr [8]byte
		binary.LittleEndian.PutUint64(hdr[:], uint64(*nbytes))
		if _, err := st.Write(hdr[:]); err != nil {
			return err
		}
		if upload {
			if err := send(st, *nbytes); err != nil {
				return err
			}
			var ack [1]byte
			if _, err := io.ReadFull(st, ack[:]); err != nil || ack[0] != 'k' {
				return fmt.Errorf("no answer from the sink: %v", err)
			}
			st.Close()
			return nil
		}
		got, err := discard(st, -1)
		st.Close()
		if !errors.Is(err, io.EOF) {
			return err
		}
		if got != *nbytes {
			return fmt.Errorf("%d bytes came, not %d", got, *nbytes)
		}
		return nil
	})
	if err != nil {
		fail("%v", err)
	}
	elapsed := time.Since(start)
	total := float64(*nbytes) * float64(*streams)
	fmt.Printf("OK streams=%d bytes=%d ns=%d cpu_us=%d MBps=%.1f\n", *streams, *nbytes,
		elapsed.Nanoseconds(), cpu()-cpu0, total/1e6/elapsed.Seconds())
	conn.CloseWithError(0, "")
}

func main() {
	flag.Parse()
	args := flag.Args()
	switch {
	case len(args) == 1 && args[0] == "listen-echo":
		serve(echo)
	case len(args) == 2 && args[0] == "dial-echo":
		dialEcho(args[1])
	case len(args) == 1 && args[0] == "sink":
		serve(sinkStream)
	case len(args) == 1 && args[0] == "source":
		serve(sourceStream)
	case len(args) == 2 && args[0] == "sink":
		client(args[1], false)
	case len(args) == 2 && args[0] == "source":
		client(args[1], true)
	default:
		fmt.Fprintln(os.Stderr, "usage: quic_peer [flags] listen-echo | dial-echo ADDR | sink [ADDR] | source [ADDR]")
		flag.PrintDefaults()
		os.Exit(2)
	}
}
