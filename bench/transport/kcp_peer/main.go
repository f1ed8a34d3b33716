// kcp_bench_peer is the kcp-go side of the KCP benchmark, with the kcp transport's settings
// (FEC 10+3, no KCP encryption, stream mode, write delay, no-delay 1/20/2/1, windows 128/512,
// MTU 1350, delayed acknowledgements, 4 MiB socket buffers).
//
//	kcp_bench_peer sink
//	    Listens on 127.0.0.1, prints the port; each session sends an 8-byte little-endian
//	    length and that many bytes, and is answered with one byte once they have all arrived.
//	kcp_bench_peer source ADDR N
//	    Sends N bytes that way to a sink and waits for the answer; prints
//	    "elapsed_ns cpu_us" (the process's user plus system CPU time) and exits.
package main

import (
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "kcp_bench_peer: "+format+"\n", args...)
	os.Exit(1)
}

func configure(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWriteDelay(true)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetWindowSize(128, 512)
	s.SetMtu(1350)
	s.SetACKNoDelay(false)
}

func cpu() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Utime.Nano()/1000 + ru.Stime.Nano()/1000
}

func sink() {
	ln, err := kcp.ListenWithOptions("127.0.0.1:0", nil, 10, 3)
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

func source(addr string, n int64) {
	start := time.Now()
	s, err := kcp.DialWithOptions(addr, nil, 10, 3)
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
	switch {
	case len(os.Args) == 2 && os.Args[1] == "sink":
		sink()
	case len(os.Args) == 4 && os.Args[1] == "source":
		n, err := strconv.ParseInt(os.Args[3], 10, 64)
		if err != nil || n < 0 {
			fail("bad byte count %q", os.Args[3])
		}
		source(os.Args[2], n)
	default:
		fail("usage: kcp_bench_peer sink | source ADDR N")
	}
}
