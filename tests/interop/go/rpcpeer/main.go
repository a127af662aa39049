// rpcpeer: Go's net/rpc on both ends of the interop tests.
//
//	rpcpeer serve NAME=ADDR...     serve the named local services (scanner, recall, migration,
//	                               statusward, telemetry); prints READY, exits when stdin closes
//	rpcpeer client ADDR SCENARIO   run a client scenario (calls, errors, concurrent, http)
package main

import (
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"strings"
)

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	gob.Register(&OrigErr{})
	gob.Register(StrErr(""))
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: rpcpeer serve NAME=ADDR... | client ADDR SCENARIO")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "serve":
		all := services()
		for _, entry := range os.Args[2:] {
			name, addr, _ := strings.Cut(entry, "=")
			svc, ok := all[name]
			if !ok {
				fmt.Fprintf(os.Stderr, "unknown service %q\n", name)
				os.Exit(2)
			}
			if _, err := serveService(addr, svc); err != nil {
				fmt.Fprintf(os.Stderr, "%s: %v\n", name, err)
				os.Exit(1)
			}
		}
		fmt.Println("READY")
		io.Copy(io.Discard, os.Stdin)
	case "client":
		if len(os.Args) != 4 {
			os.Exit(2)
		}
		if !runClient(os.Args[2], os.Args[3]) {
			os.Exit(1)
		}
	default:
		os.Exit(2)
	}
}
