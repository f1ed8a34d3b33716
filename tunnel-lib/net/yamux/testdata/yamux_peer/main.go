// yamux_peer is an independent yamux peer for the interoperability tests, built on the
// hashicorp/yamux package.
//
//	yamux_peer server KEEPALIVE_MS
//	    Listens on 127.0.0.1, prints the port, serves one connection. Each stream starts with a
//	    command line: "echo" (echo until end of stream, then close), "send N" (write N pattern
//	    bytes, then close), "ping" (ping the client, answer "ok"), "open" (open a stream to the
//	    client and write "hello" on it), "goaway" (send go-away, answer "ok"), "close" (close the
//	    session). Exits when the session ends.
//	yamux_peer client ADDR STREAMS SIZE
//	    Opens STREAMS streams at once, each writing SIZE pattern bytes and checking that the echo
//	    matches before closing; then pings. Exits 0 on success.
package main

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*7 + seed*13) % 251)
	}
	return b
}

func config(keepaliveMs int) *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	if keepaliveMs > 0 {
		cfg.KeepAliveInterval = time.Duration(keepaliveMs) * time.Millisecond
		cfg.ConnectionWriteTimeout = 2 * time.Second
	}
	return cfg
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "yamux_peer: "+format+"\n", args...)
	os.Exit(1)
}

func serve(sess *yamux.Session, st *yamux.Stream) {
	defer st.Close()
	br := bufio.NewReader(st)
	line, err := br.ReadString('\n')
	if err != nil {
		return
	}
	cmd := strings.Fields(line)
	if len(cmd) == 0 {
		return
	}
	switch cmd[0] {
	case "echo":
		io.Copy(st, br)
	case "send":
		n, _ := strconv.Atoi(cmd[1])
		st.Write(pattern(n, 0))
	case "ping":
		if _, err := sess.Ping(); err != nil {
			fmt.Fprintf(st, "ping failed: %v", err)
			return
		}
		st.Write([]byte("ok"))
	case "open":
		out, err := sess.OpenStream()
		if err != nil {
			fmt.Fprintf(st, "open failed: %v", err)
			return
		}
		out.Write([]byte("hello"))
		out.Close()
		st.Write([]byte("ok"))
	case "goaway":
		sess.GoAway()
		st.Write([]byte("ok"))
	case "close":
		sess.Close()
	}
}

func server(keepaliveMs int) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	ln.Close()
	sess, err := yamux.Server(conn, config(keepaliveMs))
	if err != nil {
		fail("session: %v", err)
	}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go serve(sess, st)
	}
}

func client(addr string, streams, size int) {
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial: %v", err)
	}
	sess, err := yamux.Client(conn, config(0))
	if err != nil {
		fail("session: %v", err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, 2*streams)
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := sess.OpenStream()
			if err != nil {
				errs <- fmt.Errorf("open: %v", err)
				return
			}
			data := pattern(size, i)
			go func() {
				if _, err := st.Write(data); err != nil {
					errs <- fmt.Errorf("stream %d: write: %v", i, err)
				}
			}()
			// This package's streams report end of stream as soon as they are closed locally
			// and their buffer runs empty, so read the whole echo before closing.
			got := make([]byte, size)
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- fmt.Errorf("stream %d: read: %v", i, err)
				return
			}
			st.Close()
			if rest, err := io.ReadAll(st); err != nil || len(rest) != 0 {
				errs <- fmt.Errorf("stream %d: after the echo: %d bytes, %v", i, len(rest), err)
			}
			if !bytes.Equal(got, data) {
				errs <- fmt.Errorf("stream %d: echo of %d bytes differs (got %d)", i, size, len(got))
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	if _, err := sess.Ping(); err != nil {
		fail("ping: %v", err)
	}
	sess.Close()
}

func main() {
	if len(os.Args) >= 3 && os.Args[1] == "server" {
		ms, _ := strconv.Atoi(os.Args[2])
		server(ms)
		return
	}
	if len(os.Args) == 5 && os.Args[1] == "client" {
		n, _ := strconv.Atoi(os.Args[3])
		size, _ := strconv.Atoi(os.Args[4])
		client(os.Args[2], n, size)
		return
	}
	fail("usage: yamux_peer server KEEPALIVE_MS | client ADDR STREAMS SIZE")
}
