// kcp_peer is an independent KCP peer for the interoperability tests, built on the kcp-go
// package with the kcp transport's settings: no KCP-level encryption, stream mode, write delay,
// no-delay mode 1 with a 20 ms interval, fast resend 2, congestion control off, windows
// 128/512, MTU 1350, delayed acknowledgements and 4 MiB socket buffers. Forward error
// correction is 10 data and 3 parity shards unless -fec says otherwise (-fec 0,0 turns it off,
// leaving bare KCP segments on the wire).
//
//	kcp_peer [-fec D,P] listen-echo
//	    Listens on 127.0.0.1, prints the port, then echoes every session it accepts.
//	kcp_peer [-fec D,P] dial-echo ADDR N
//	    Writes N pattern bytes, reads them back and compares; prints "OK ..." with the
//	    counters and exits 0, or exits 1 with the reason.
//	kcp_peer [-fec D,P] sink
//	    The benchmark's receiver: listens, prints the port; each session sends an 8-byte
//	    little-endian count, then that many bytes, which are discarded and answered with "k".
//	kcp_peer [-fec D,P] source ADDR N
//	    The benchmark's kcp-go sender: sends N bytes to a sink as above and prints the wall
//	    time and its own CPU time, in ns and µs.
package main

import (
	"bytes"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "kcp_peer: "+format+"\n", args...)
	os.Exit(1)
}

// Pattern is the byte stream both sides of the tests agree on.
func Pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte((i*7 + (i>>11)*13) % 251)
	}
	return b
}

func configure(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWriteDelay(true)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetWindowSize(128, 512)
	s.SetMtu(1350)
	s.SetACKNoDelay(false)
}

func shards(value string) (int, int) {
	parts := strings.Split(value, ",")
	if len(parts) != 2 {
		fail("-fec wants D,P, not %q", value)
	}
	d, err1 := strconv.Atoi(parts[0])
	p, err2 := strconv.Atoi(parts[1])
	if err1 != nil || err2 != nil {
		fail("-fec wants D,P, not %q", value)
	}
	return d, p
}

func listenEcho(ds, ps int) {
	ln, err := kcp.ListenWithOptions("127.0.0.1:0", nil, ds, ps)
	if err != nil {
		fail("listen: %v", err)
	}
	ln.SetReadBuffer(4 << 20)
	ln.SetWriteBuffer(4 << 20)
	fmt.Println(ln.Addr().(*net.UDPAddr).Port)
	for {
		s, err := ln.AcceptKCP()
		if err != nil {
			fail("accept: %v", err)
		}
		configure(s)
		go func(s *kcp.UDPSession) {
			defer s.Close()
			io.Copy(s, s)
		}(s)
	}
}

func dialEcho(ds, ps int, addr string, n int) {
	s, err := kcp.DialWithOptions(addr, nil, ds, ps)
	if err != nil {
		fail("dial: %v", err)
	}
	configure(s)
	s.SetReadBuffer(4 << 20)
	s.SetWriteBuffer(4 << 20)
	data := Pattern(n)
	go func() {
		if _, err := s.Write(data); err != nil {
			fail("write: %v", err)
		}
	}()
	s.SetReadDeadline(time.Now().Add(30 * time.Second))
	back := make([]byte, n)
	if _, err := io.ReadFull(s, back); err != nil {
		fail("read: %v", err)
	}
	if !bytes.Equal(data, back) {
		fail("the echo of %d bytes differs", n)
	}
	sn := kcp.DefaultSnmp.Copy()
	fmt.Printf("OK conv=%08x bytes=%d RetransSegs=%d FastRetransSegs=%d EarlyRetransSegs=%d LostSegs=%d RepeatSegs=%d FECRecovered=%d\n",
		s.GetConv(), n, sn.RetransSegs, sn.FastRetransSegs, sn.EarlyRetransSegs, sn.LostSegs,
		sn.RepeatSegs, sn.FECRecovered)
	s.Close()
}

func cpu() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Utime.Nano()/1000 + ru.Stime.Nano()/1000
}

func sink(ds, ps int) {
	ln, err := kcp.ListenWithOptions("127.0.0.1:0", nil, ds, ps)
	if err != nil {
		fail("listen: %v", err)
	}
	ln.SetReadBuffer(4 << 20)
	ln.SetWriteBuffer(4 << 20)
	fmt.Println(ln.Addr().(*net.UDPAddr).Port)
	for {
		s, err := ln.AcceptKCP()
		if err != nil {
			fail("accept: %v", err)
		}
		configure(s)
		go func(s *kcp.UDPSession) {
			var hdr [8]byte
			if _, err := io.ReadFull(s, hdr[:]); err != nil {
				return
			}
			n := int64(binary.LittleEndian.Uint64(hdr[:]))
			if _, err := io.CopyN(io.Discard, s, n); err != nil {
				return
			}
			s.Write([]byte{'k'})
			// The answer leaves with the next flush; the session stays for the sender's
			// acknowledgements until the sender is gone.
			time.Sleep(2 * time.Second)
			s.Close()
		}(s)
	}
}

func source(ds, ps int, addr string, n int64) {
	start := time.Now()
	s, err := kcp.DialWithOptions(addr, nil, ds, ps)
	if err != nil {
		fail("dial: %v", err)
	}
	configure(s)
	s.SetReadBuffer(4 << 20)
	s.SetWriteBuffer(4 << 20)
	cpu0 := cpu()
	var hdr [8]byte
	binary.LittleEndian.PutUint64(hdr[:], uint64(n))
	if _, err := s.Write(hdr[:]); err != nil {
		fail("write: %v", err)
	}
	buf := make([]byte, 64<<10)
	for left := n; left > 0; {
		k := int64(len(buf))
		if left < k {
			k = left
		}
		if _, err := s.Write(buf[:k]); err != nil {
			fail("write: %v", err)
		}
		left -= k
	}
	var ack [1]byte
	s.SetReadDeadline(time.Now().Add(120 * time.Second))
	if _, err := io.ReadFull(s, ack[:]); err != nil {
		fail("read: %v", err)
	}
	fmt.Printf("%d %d\n", time.Since(start).Nanoseconds(), cpu()-cpu0)
	s.Close()
}

func main() {
	fec := flag.String("fec", "10,3", "data and parity shards")
	flag.Parse()
	ds, ps := shards(*fec)
	args := flag.Args()
	switch {
	case len(args) == 1 && args[0] == "listen-echo":
		listenEcho(ds, ps)
	case len(args) == 3 && args[0] == "dial-echo":
		n, err := strconv.Atoi(args[2])
		if err != nil || n < 0 {
			fail("bad byte count %q", args[2])
		}
		dialEcho(ds, ps, args[1], n)
	case len(args) == 1 && args[0] == "sink":
		sink(ds, ps)
	case len(args) == 3 && args[0] == "source":
		n, err := strconv.ParseInt(args[2], 10, 64)
		if err != nil || n < 0 {
			fail("bad byte count %q", args[2])
		}
		source(ds, ps, args[1], n)
	default:
		fail("usage: kcp_peer [-fec D,P] listen-echo | dial-echo ADDR N | sink | source ADDR N")
	}
}
