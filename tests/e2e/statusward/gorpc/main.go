// statuswardrpc: calls one method of statusward's loopback RPC service with Go's own net/rpc and gob,
// as hubward's peers in Go do, and prints the reply as JSON.
//
//	statuswardrpc ADDRESS METHOD ARG_JSON
//	statuswardrpc ADDRESS Handler.UpdateAgentConfig ARG_JSON PORT,PORT,...
//
// METHOD is "Handler.GetHealthHandler" (ARG_JSON a GetHealthReq) or "Handler.UpdateAgentConfig"
// (ARG_JSON an AgtOstraInfo). A failed dial or call prints "error: <text>" and exits 1. With a list of
// ports, the update is sent once per port with that agent port, all at once, each on a connection of
// its own (as hubward's fan-outs arrive), and "ok N" is printed once every call has returned.
package main

import (
	"encoding/json"
	"fmt"
	"net/rpc"
	"os"
	"strings"
	"sync"
)

type GetHealthReq struct {
	RunID uint64 `json:"runId"`
}

type RPCResp struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

type AgtGlobalInfo struct {
	Version           int64
	Fdn               string
	AllowDataInSecure string
}

type AgtSpecInfo struct {
	Version             int64
	Fdn                 string
	Id                  string
	GatewayServers      []string
	DataServers         []string
	AgentsIsEnabled     string
	AgtPort             string
	RcAgtPort           string
	ScanPort            string
	Throttleenabled     string
	Throttleduration    int64
	Throttlefilelimit   int64
	IsOfflineModeActive string
	LogLvl              string
}

type AgtOstraInfo struct {
	Agi AgtGlobalInfo
	Asi AgtSpecInfo
}

func fail(err error) {
	fmt.Printf("error: %v\n", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) == 5 {
		burst(os.Args[1], os.Args[3], strings.Split(os.Args[4], ","))
		return
	}
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: statuswardrpc ADDRESS METHOD ARG_JSON")
		os.Exit(2)
	}
	var arg interface{}
	switch os.Args[2] {
	case "Handler.UpdateAgentConfig":
		arg = &AgtOstraInfo{}
	default:
		arg = &GetHealthReq{}
	}
	if err := json.Unmarshal([]byte(os.Args[3]), arg); err != nil {
		fail(err)
	}
	client, err := rpc.DialHTTP("tcp", os.Args[1])
	if err != nil {
		fail(err)
	}
	defer client.Close()
	var reply RPCResp
	if err := client.Call(os.Args[2], arg, &reply); err != nil {
		fail(err)
	}
	orig := ""
	if reply.HttpOrigErr != nil {
		orig = reply.HttpOrigErr.Error()
	}
	out, _ := json.Marshal(map[string]interface{}{
		"Err": reply.Err, "HttpErrorCode": reply.HttpErrorCode, "HttpOrigErr": orig,
		"HttpErrorMessage": reply.HttpErrorMessage, "HttpRespCode": reply.HttpRespCode,
		"JsonBytes": string(reply.JsonBytes),
	})
	fmt.Println(string(out))
}

func burst(address, record string, ports []string) {
	var wg sync.WaitGroup
	errs := make(chan error, len(ports))
	for _, port := range ports {
		arg := &AgtOstraInfo{}
		if err := json.Unmarshal([]byte(record), arg); err != nil {
			fail(err)
		}
		arg.Asi.AgtPort = port
		wg.Add(1)
		go func() {
			defer wg.Done()
			client, err := rpc.DialHTTP("tcp", address)
			if err != nil {
				errs <- err
				return
			}
			defer client.Close()
			var reply RPCResp
			errs <- client.Call("Handler.UpdateAgentConfig", arg, &reply)
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		if err != nil {
			fail(err)
		}
	}
	fmt.Printf("ok %d\n", len(ports))
}
