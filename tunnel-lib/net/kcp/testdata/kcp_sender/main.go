// kcp_sender is a kcp-go client with forward error correction (10 data, 3 parity shards, no
// KCP-level encryption), so that tests can capture the datagrams kcp-go puts on the wire.
//
//	kcp_sender ADDR COUNT SEED
//	    Dials ADDR and writes COUNT messages of pseudo-random sizes (1..1300 bytes, from SEED),
//	    one datagram each; then keeps the session (and its retransmissions, as nobody
//	    acknowledges) going until killed.
package main

import (
	"fmt"
	"math/rand"
	"os"
	"strconv"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: kcp_sender ADDR COUNT SEED")
		os.Exit(2)
	}
	count, _ := strconv.Atoi(os.Args[2])
	seed, _ := strconv.ParseInt(os.Args[3], 10, 64)
	s, err := kcp.DialWithOptions(os.Args[1], nil, 10, 3)
	if err != nil {
		fmt.Fprintln(os.Stderr, "kcp_sender:", err)
		os.Exit(1)
	}
	s.SetStreamMode(false)
	s.SetWriteDelay(false)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetWindowSize(128, 512)
	s.SetMtu(1350)
	s.SetACKNoDelay(false)
	rng := rand.New(rand.NewSource(seed))
	for i := 0; i < count; i++ {
		msg := make([]byte, 1+rng.Intn(1300))
		rng.Read(msg)
		if _, err := s.Write(msg); err != nil {
			fmt.Fprintln(os.Stderr, "kcp_sender:", err)
			os.Exit(1)
		}
	}
	time.Sleep(time.Hour)
}
