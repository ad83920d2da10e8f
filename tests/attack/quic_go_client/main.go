// A viewer built on another QUIC implementation (quic-go): it dials the host with the program's
// application protocol and reports how the connection ended and after how long, as one line:
//
//	closed <milliseconds> <error text>
//
// It never runs the program's own handshake on top; a host that refuses it must say so in a way
// any conforming client reads.
package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: quic-go-client HOST:PORT")
		os.Exit(2)
	}
	conf := &tls.Config{
		InsecureSkipVerify: true, // the program's peers authenticate above QUIC
		NextProtos:         []string{"vuzeruduze"},
		ServerName:         "vuzeruduze",
	}
	qconf := &quic.Config{HandshakeIdleTimeout: 60 * time.Second, MaxIdleTimeout: 60 * time.Second}
	ctx, cancel := context.WithTimeout(context.Background(), 90*time.Second)
	defer cancel()
	start := time.Now()
	conn, err := quic.DialAddrContext(ctx, os.Args[1], conf, qconf)
	if err == nil {
		fmt.Printf("handshake %d\n", time.Since(start).Milliseconds())
		// Waits for the peer's stream or the end of the connection.
		_, err = conn.AcceptStream(ctx)
	}
	fmt.Printf("closed %d %v\n", time.Since(start).Milliseconds(), err)
}
