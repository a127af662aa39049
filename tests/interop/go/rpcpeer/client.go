package main

import (
	"fmt"
	"io"
	"net/http"
	"net/rpc"
	"reflect"
	"sync"
)

// Scenarios a Go net/rpc client runs against a C++ server (tests/interop/rpc). Each prints one line
// per check, "ok <what>" or "FAIL <what>: <why>", and the program exits 1 if any check failed.

type checker struct{ failed bool }

func (c *checker) check(what string, err error) {
	if err != nil {
		c.failed = true
		fmt.Printf("FAIL %s: %v\n", what, err)
		return
	}
	fmt.Printf("ok %s\n", what)
}

func same(got, want interface{}) error {
	if reflect.DeepEqual(got, want) {
		return nil
	}
	return fmt.Errorf("got %#v, want %#v", got, want)
}

func call(c *rpc.Client, method string, args, reply, want interface{}) error {
	if err := c.Call(method, args, reply); err != nil {
		return err
	}
	return same(reflect.ValueOf(reply).Elem().Interface(), want)
}

func scenarioCalls(c *rpc.Client, ck *checker) {
	var r RPCResp
	ck.check("health full", call(c, "Handler.GetHealthHandler", GetHealthReq{RunID: 1}, &r, fullResp))
	r = RPCResp{}
	ck.check("health zero", call(c, "Handler.GetHealthHandler", GetHealthReq{}, &r, RPCResp{}))
	r = RPCResp{HttpRespCode: 77}
	err := c.Call("Handler.GetHealthHandler", GetHealthReq{RunID: 3}, &r)
	if _, isServer := err.(rpc.ServerError); !isServer || err.Error() != "health probe failed" || r.HttpRespCode != 77 {
		ck.check("health error", fmt.Errorf("got %#v (%T), reply %#v", err, err, r))
	} else {
		ck.check("health error", nil)
	}
	r = RPCResp{}
	ck.check("config", call(c, "Handler.UpdateAgentConfig", configFix, &r, RPCResp{}))
	r = RPCResp{}
	ck.check("file status", call(c, "Handler.FileStatusHandler", fileStatusFix, &r, okResp))
	var ok bool
	ck.check("start scanner", call(c, "Handler.StartScannerHandler", StartScannerReq{ScannerRunConfig: scanFix}, &ok, true))
	var status string
	ck.check("scanner status", call(c, "Handler.GetRunStatusForID", RunStatusMonitorReq{Runid: 0xFFFFFFFF}, &status, "running"))
	var pending GetPendingTaskResp
	ck.check("pending", call(c, "Handler.GetPendingTaskCount", GetPendingTaskReq{}, &pending, pendingFix))
}

func scenarioErrors(c *rpc.Client, ck *checker) {
	for _, tc := range []struct{ method, want string }{
		{"Handler.NoSuchMethod", "rpc: can't find method Handler.NoSuchMethod"},
		{"NoSuchService.GetHealth", "rpc: can't find service NoSuchService.GetHealth"},
		{"NoDot", "rpc: service/method request ill-formed: NoDot"},
	} {
		var r RPCResp
		err := c.Call(tc.method, GetHealthReq{RunID: 1}, &r)
		if err == nil || err.Error() != tc.want {
			ck.check(tc.method, fmt.Errorf("got %v", err))
		} else {
			ck.check(tc.method, nil)
		}
	}
	var r RPCResp
	ck.check("call after errors", call(c, "Handler.GetHealthHandler", GetHealthReq{RunID: 1}, &r, fullResp))
}

// Rendezvous(n) answers only once n calls are waiting in it: it completes only if the server runs
// the calls of one connection, and of many, at the same time.
func scenarioConcurrent(addr string, c *rpc.Client, ck *checker) {
	const n = 8
	run := func(what string, client func(i int) *rpc.Client) {
		var wg sync.WaitGroup
		errs := make([]error, n)
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				var r RPCResp
				errs[i] = call(client(i), "Handler.Rendezvous", GetHealthReq{RunID: n}, &r, RPCResp{HttpRespCode: n})
			}(i)
		}
		wg.Wait()
		for _, e := range errs {
			if e != nil {
				ck.check(what, e)
				return
			}
		}
		ck.check(what, nil)
	}
	run("one connection", func(int) *rpc.Client { return c })
	clients := make([]*rpc.Client, n)
	for i := range clients {
		cl, err := rpc.DialHTTP("tcp", addr)
		if err != nil {
			ck.check("dial", err)
			return
		}
		defer cl.Close()
		clients[i] = cl
	}
	run("many connections", func(i int) *rpc.Client { return clients[i] })
}

func scenarioHTTP(addr string, ck *checker) {
	for _, path := range []string{"/debug/rpc", "/_goRPC_", "/nope"} {
		resp, err := http.Get("http://" + addr + path)
		if err != nil {
			ck.check("GET "+path, err)
			continue
		}
		body, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		fmt.Printf("GET %s => %s | %s | %q\n", path, resp.Status, resp.Header.Get("Content-Type"), body)
	}
}

func runClient(addr, scenario string) bool {
	ck := &checker{}
	if scenario == "http" {
		scenarioHTTP(addr, ck)
		return !ck.failed
	}
	c, err := rpc.DialHTTP("tcp", addr)
	if err != nil {
		ck.check("dial", err)
		return false
	}
	defer c.Close()
	switch scenario {
	case "calls":
		scenarioCalls(c, ck)
	case "errors":
		scenarioErrors(c, ck)
	case "concurrent":
		scenarioConcurrent(addr, c, ck)
	default:
		ck.check("scenario", fmt.Errorf("unknown scenario %q", scenario))
	}
	return !ck.failed
}
