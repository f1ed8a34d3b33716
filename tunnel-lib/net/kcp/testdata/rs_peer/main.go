// rs_peer computes Reed-Solomon parity with the klauspost/reedsolomon package (10 data, 3
// parity shards, the package's default matrix), as an independent reference.
//
//	rs_peer encode
//	    Reads records from standard input, each a u32 little-endian shard length L followed by
//	    10*L data bytes, and writes 3*L parity bytes for each. A length of 0 ends the input.
//	rs_peer bench L MIB GOROUTINES
//	    Encodes groups of 10 shards of L bytes until MIB MiB of data shards have passed, and
//	    prints the data bytes encoded per second ("MBps N", N in 1e6 bytes). GOROUTINES 0 keeps
//	    the package's default split of large shards across goroutines.
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"os"
	"strconv"
	"time"

	"github.com/klauspost/reedsolomon"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "rs_peer:", err)
	os.Exit(1)
}

func encode() {
	enc, err := reedsolomon.New(10, 3)
	if err != nil {
		fail(err)
	}
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for {
		var l uint32
		if err := binary.Read(in, binary.LittleEndian, &l); err != nil {
			fail(err)
		}
		if l == 0 {
			return
		}
		shards := make([][]byte, 13)
		for i := range shards {
			shards[i] = make([]byte, l)
		}
		for i := 0; i < 10; i++ {
			if _, err := io.ReadFull(in, shards[i]); err != nil {
				fail(err)
			}
		}
		if err := enc.Encode(shards); err != nil {
			fail(err)
		}
		for _, p := range shards[10:] {
			out.Write(p)
		}
	}
}

func bench(args []string) {
	if len(args) != 3 {
		fail(fmt.Errorf("bench L MIB GOROUTINES"))
	}
	l, _ := strconv.Atoi(args[0])
	mib, _ := strconv.Atoi(args[1])
	g, _ := strconv.Atoi(args[2])
	var opts []reedsolomon.Option
	if g > 0 {
		opts = append(opts, reedsolomon.WithMaxGoroutines(g))
	}
	enc, err := reedsolomon.New(10, 3, opts...)
	if err != nil {
		fail(err)
	}
	shards := make([][]byte, 13)
	for i := range shards {
		shards[i] = make([]byte, l)
		for j := range shards[i] {
			shards[i][j] = byte(i*31 + j*7)
		}
	}
	groups := (mib << 20) / (10 * l)
	start := time.Now()
	for i := 0; i < groups; i++ {
		if err := enc.Encode(shards); err != nil {
			fail(err)
		}
	}
	secs := time.Since(start).Seconds()
	fmt.Printf("MBps %.1f\n", float64(groups*10*l)/secs/1e6)
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: rs_peer encode | bench L MIB GOROUTINES"))
	}
	switch os.Args[1] {
	case "encode":
		encode()
	case "bench":
		bench(os.Args[2:])
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
