// The Go side of bench/rpc: the same load with Go's net/rpc on both ends.
//
//	rpcbench server                       prints "PORT <n>", serves until stdin closes
//	rpcbench client PORT CONCURRENCY CALLS prints "calls_per_s p50_us p99_us failures"
package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"time"
)

type GetHealthReq struct{ RunID uint64 }

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

type Handler struct{}

func (Handler) GetHealthHandler(a GetHealthReq, r *RPCResp) error {
	json := `{"runId":` + strconv.FormatUint(a.RunID, 10) +
		`,"health":"OK","services":[{"name":"hubward","health":"OK"},{"name":"statusward","health":"OK"}]}`
	*r = RPCResp{HttpRespCode: 200, JsonBytes: []byte(json)}
	return nil
}

func serve() {
	s := rpc.NewServer()
	s.RegisterName("Handler", Handler{})
	mux := http.NewServeMux()
	mux.Handle(rpc.DefaultRPCPath, s)
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("PORT %d\n", l.Addr().(*net.TCPAddr).Port)
	go http.Serve(l, mux)
	io.Copy(io.Discard, os.Stdin)
}

func load(port string, concurrency, calls int) {
	var next int64 = -1
	var failures int64
	lat := make([][]float64, concurrency)
	var wg sync.WaitGroup
	start := time.Now()
	for w := 0; w < concurrency; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			for {
				id := atomic.AddInt64(&next, 1)
				if id >= int64(calls) {
					return
				}
				t0 := time.Now()
				c, err := rpc.DialHTTP("tcp", "localhost:"+port)
				var r RPCResp
				if err == nil {
					err = c.Call("Handler.GetHealthHandler", GetHealthReq{RunID: uint64(id)}, &r)
					c.Close()
				}
				if err != nil || r.HttpRespCode != 200 {
					if atomic.AddInt64(&failures, 1) == 1 {
						fmt.Fprintln(os.Stderr, "call failed:", err)
					}
					continue
				}
				lat[w] = append(lat[w], float64(time.Since(t0).Microseconds()))
			}
		}(w)
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	var all []float64
	for _, l := range lat {
		all = append(all, l...)
	}
	sort.Float64s(all)
	pct := func(p float64) float64 {
		if len(all) == 0 {
			return 0
		}
		return all[int(p*float64(len(all)-1))]
	}
	fmt.Printf("%.0f %.0f %.0f %d\n", float64(len(all))/secs, pct(0.5), pct(0.99), failures)
}

func main() {
	switch {
	case len(os.Args) == 2 && os.Args[1] == "server":
		serve()
	case len(os.Args) == 5 && os.Args[1] == "client":
		c, _ := strconv.Atoi(os.Args[3])
		n, _ := strconv.Atoi(os.Args[4])
		load(os.Args[2], c, n)
	default:
		fmt.Fprintln(os.Stderr, "usage: rpcbench server | client PORT CONCURRENCY CALLS")
		os.Exit(2)
	}
}
