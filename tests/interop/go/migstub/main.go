// migstub plays the migration agent with Go's own net/rpc server, so that hubward's relay routes
// can be checked against the standard library's wire format. Its replies come from a script file
// (read afresh on every call) and every argument it receives is appended to a record file as one
// JSON line, the same contract as the C++ rpcstub.
//
//	migstub -port 65300 -script script.json -record calls.jsonl
//
// Script: {"methods": {"<Method>": {"reply": ..., "error": "text", "hold": "/path", "crash": true}}}.
// A method without an entry answers a zero reply with HttpRespCode 200 (or true for the methods that
// answer a flag); "hold" keeps the call until that file exists, so the test decides when the answer
// goes; "crash" ends the process before the reply, breaking the caller's connection.
package main

import (
	"encoding/gob"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"path/filepath"
	"sync"
	"syscall"
)

type ErrorCodeT string

// StubError is the underlying error a script may attach to a reply. gob carries an error interface
// only for a registered concrete type with data; a string type is the form whose text hubward reads.
type StubError string

func (e StubError) Error() string { return string(e) }

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

type Pyra2AgentPolicy struct {
	Name      string `json:"name"`
	Version   uint16 `json:"version"`
	RuleGroup string `json:"rules"`
}

type Pyra2AgentJob struct {
	RunID         uint64           `json:"runId"`
	Instance      uint32           `json:"instance"`
	TierId        uint32           `json:"tierId"`
	PrimaryVolume string           `json:"primaryVolume"`
	Policy        Pyra2AgentPolicy `json:"policy"`
	PolicyType    uint8            `json:"isrecall"`
	ShadowVolume  string           `json:"shadowvolume"`
	Epoch         string           `json:"epoch"`
}

type Ostra2AgentTierOperationReqT struct {
	Primary      string `json:"primary"`
	Secondary    string `json:"secondary"`
	Suffix       string `json:"suffix"`
	ShadowVolume string
	IsDelete     bool `json:"delete"`
}

type Ostra2AgentListVolumeRequestT struct {
	AgentName    string `json:"agentName"`
	TWVPair      bool   `json:"twvpair"`
	ToCheckMedia bool   `json:"tocheckmedia"`
	MediaVolPath string `json:"mediavolpath"`
}

type RunInfo struct {
	RunID    uint64 `json:"runId"`
	Instance uint32 `json:"instance"`
}

type StopInfo struct {
	RunID uint64 `json:"runId"`
}

type ChunkInfoArr struct {
	ChunkID string `json:"chunkid"`
	Offset  int64  `json:"offset"`
	Hash    string `json:"hash"`
}

type FileStatusRequestT struct {
	FileId     string                 `json:"fileid"`
	FilePath   []string               `json:"path"`
	VolumeName string                 `json:"volname"`
	Name       string                 `json:"name"`
	Metadata   map[string]interface{} `json:"metadata"`
	ChunkInfos []ChunkInfoArr         `json:"chunkinfos"`
}

type TWVToOSTRAMigrationRequestT struct {
	PrimaryVolume string `json:"primaryVolume"`
	ShadowVolume  string `json:"shadowVolume"`
	Epoch         string `json:"epoch"`
	RunID         uint64 `json:"lastRunID"`
	TierID        uint32 `json:"tierid"`
	PolicyID      uint32 `json:"policyid"`
	Schedule      string `json:"schedule"`
}

type CBVRemove struct {
	Volume string `json:"volume"`
}

type OSTRA2agentPingEpochReq struct {
	ShadowVol string `json:"shadowVol"`
	Epoch     string `json:"epoch"`
}

// scriptResp is how a script writes an RPCResp: the underlying error and the JSON body as texts.
type scriptResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      *string
	HttpErrorMessage string
	HttpRespCode     *int
	JsonBytes        string
}

type scriptEntry struct {
	Reply json.RawMessage `json:"reply"`
	Error *string         `json:"error"`
	Hold  string          `json:"hold"`
	Crash bool            `json:"crash"`
}

type script struct {
	Methods map[string]scriptEntry `json:"methods"`
}

type Handler struct {
	scriptPath string
	recordPath string
	mu         sync.Mutex
}

func (h *Handler) record(method string, arg interface{}) {
	line, err := json.Marshal(map[string]interface{}{"method": method, "arg": arg})
	if err != nil {
		log.Printf("record %s: %v", method, err)
		return
	}
	h.mu.Lock()
	defer h.mu.Unlock()
	f, err := os.OpenFile(h.recordPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		log.Printf("record %s: %v", method, err)
		return
	}
	defer f.Close()
	f.Write(append(line, '\n'))
}

// entry records the call and returns the script's entry for the method (zero when absent).
func (h *Handler) entry(method string, arg interface{}) (scriptEntry, error) {
	h.record(method, arg)
	var e scriptEntry
	data, err := os.ReadFile(h.scriptPath)
	if err != nil {
		return e, nil
	}
	var s script
	if err := json.Unmarshal(data, &s); err != nil {
		return e, fmt.Errorf("bad script: %v", err)
	}
	e = s.Methods[method]
	if e.Hold != "" {
		if err := waitForFile(e.Hold); err != nil {
			return e, fmt.Errorf("hold: %v", err)
		}
	}
	if e.Crash {
		os.Exit(3)
	}
	if e.Error != nil {
		return e, StubError(*e.Error)
	}
	return e, nil
}

// waitForFile returns once path exists. The directory is watched before the first look, so that a
// file created in between still wakes the call.
func waitForFile(path string) error {
	fd, err := syscall.InotifyInit1(syscall.IN_CLOEXEC)
	if err != nil {
		return err
	}
	defer syscall.Close(fd)
	if _, err := syscall.InotifyAddWatch(fd, filepath.Dir(path), syscall.IN_CREATE|syscall.IN_MOVED_TO); err != nil {
		return err
	}
	buf := make([]byte, 4096)
	for {
		if _, err := os.Stat(path); err == nil {
			return nil
		}
		if _, err := syscall.Read(fd, buf); err != nil && err != syscall.EINTR {
			return err
		}
	}
}

func (h *Handler) resp(method string, arg interface{}, reply *RPCResp) error {
	e, err := h.entry(method, arg)
	if err != nil {
		return err
	}
	var s scriptResp
	if len(e.Reply) > 0 {
		if err := json.Unmarshal(e.Reply, &s); err != nil {
			return fmt.Errorf("bad reply for %s: %v", method, err)
		}
	}
	*reply = RPCResp{Err: s.Err, HttpErrorCode: s.HttpErrorCode, HttpErrorMessage: s.HttpErrorMessage,
		HttpRespCode: 200, JsonBytes: []byte(s.JsonBytes)}
	if s.HttpRespCode != nil {
		reply.HttpRespCode = *s.HttpRespCode
	}
	if s.HttpOrigErr != nil {
		reply.HttpOrigErr = StubError(*s.HttpOrigErr)
	}
	return nil
}

func (h *Handler) flag(method string, arg interface{}, reply *bool) error {
	e, err := h.entry(method, arg)
	if err != nil {
		return err
	}
	*reply = true
	if len(e.Reply) > 0 {
		return json.Unmarshal(e.Reply, reply)
	}
	return nil
}

func (h *Handler) RunPolicyHandler(a Pyra2AgentJob, r *RPCResp) error {
	return h.resp("RunPolicyHandler", a, r)
}
func (h *Handler) TierHandler(a Ostra2AgentTierOperationReqT, r *RPCResp) error {
	return h.resp("TierHandler", a, r)
}
func (h *Handler) ListVolumeHandler(a Ostra2AgentListVolumeRequestT, r *RPCResp) error {
	return h.resp("ListVolumeHandler", a, r)
}
func (h *Handler) RunStatusHandler(a RunInfo, r *RPCResp) error {
	return h.resp("RunStatusHandler", a, r)
}
func (h *Handler) FileStatusHandler(a FileStatusRequestT, r *RPCResp) error {
	return h.resp("FileStatusHandler", a, r)
}
func (h *Handler) FileStatusHandlerSplit(a FileStatusRequestT, r *RPCResp) error {
	return h.resp("FileStatusHandlerSplit", a, r)
}
func (h *Handler) TWVToOSTRAMigrationHandler(a TWVToOSTRAMigrationRequestT, r *RPCResp) error {
	return h.resp("TWVToOSTRAMigrationHandler", a, r)
}
func (h *Handler) CollectorHandler(root string, r *RPCResp) error {
	return h.resp("CollectorHandler", root, r)
}
func (h *Handler) PingEpochHandler(a OSTRA2agentPingEpochReq, r *RPCResp) error {
	return h.resp("PingEpochHandler", a, r)
}
func (h *Handler) StopRunHandler(a StopInfo, r *bool) error {
	return h.flag("StopRunHandler", a, r)
}
func (h *Handler) CBVAttributeRemoveHandler(a CBVRemove, r *bool) error {
	return h.flag("CBVAttributeRemoveHandler", a, r)
}

func main() {
	port := flag.Int("port", 65300, "TCP port (every local address)")
	script := flag.String("script", "", "script file (JSON), read on every call")
	record := flag.String("record", "/dev/null", "file to which each received argument is appended")
	flag.Parse()

	gob.Register(StubError(""))
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})

	h := &Handler{scriptPath: *script, recordPath: *record}
	if err := rpc.RegisterName("Handler", h); err != nil {
		log.Fatal(err)
	}
	rpc.HandleHTTP()
	ln, err := net.Listen("tcp", fmt.Sprintf(":%d", *port))
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println("ready")
	log.Fatal(http.Serve(ln, nil))
}
