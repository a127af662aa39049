package main

import (
	"errors"
	"fmt"
	"net"
	"net/http"
	"net/rpc"
	"reflect"
)

// The local services as hubward sees them, one rpc.Server per port, each registering only its own
// methods under "Handler". A method checks its argument against the fixture (or the zero value) and
// answers the matching reply; a mismatch comes back as an error naming what arrived.

func expect(got, want interface{}) error {
	if reflect.DeepEqual(got, want) {
		return nil
	}
	return fmt.Errorf("argument mismatch: got %#v", got)
}

// pick answers full for the fixture and zero for the zero value.
func pick(got, fixture interface{}, zero interface{}, r *RPCResp, full RPCResp) error {
	switch {
	case reflect.DeepEqual(got, fixture):
		*r = full
	case reflect.DeepEqual(got, zero):
		*r = RPCResp{}
	default:
		return fmt.Errorf("argument mismatch: got %#v", got)
	}
	return nil
}

type Migration struct{}

func (Migration) RunPolicyHandler(a Pyra2AgentJob, r *RPCResp) error {
	if a.RunID == 13 {
		return errors.New("migration busy")
	}
	return pick(a, jobFix, Pyra2AgentJob{}, r, fullResp)
}
func (Migration) TierHandler(a Ostra2AgentTierOperationReqT, r *RPCResp) error {
	return pick(a, tierFix, Ostra2AgentTierOperationReqT{}, r, okResp)
}
func (Migration) ListVolumeHandler(a Ostra2AgentListVolumeRequestT, r *RPCResp) error {
	return pick(a, listVolFix, Ostra2AgentListVolumeRequestT{}, r, okResp)
}
func (Migration) RunStatusHandler(a RunInfo, r *RPCResp) error {
	return pick(a, runInfoFix, RunInfo{}, r, fullResp)
}
func (Migration) FileStatusHandler(a FileStatusRequestT, r *RPCResp) error {
	return pick(a, fileStatusFix, FileStatusRequestT{}, r, okResp)
}
func (Migration) FileStatusHandlerSplit(a FileStatusRequestT, r *RPCResp) error {
	return pick(a, fileStatusFix, FileStatusRequestT{}, r, fullResp)
}
func (Migration) StopRunHandler(a StopInfo, r *bool) error {
	*r = true
	return expect(a, StopInfo{RunID: 42})
}
func (Migration) TWVToOSTRAMigrationHandler(a TWVToOSTRAMigrationRequestT, r *RPCResp) error {
	return pick(a, twvFix, TWVToOSTRAMigrationRequestT{}, r, okResp)
}
func (Migration) CBVAttributeRemoveHandler(a CBVRemove, r *bool) error {
	*r = true
	return expect(a, cbvFix)
}
func (Migration) CollectorHandler(a string, r *RPCResp) error {
	return pick(a, collectorRoot, "", r, fullResp)
}
func (Migration) PingEpochHandler(a OSTRA2agentPingEpochReq, r *RPCResp) error {
	return pick(a, pingFix, OSTRA2agentPingEpochReq{}, r, okResp)
}
func (Migration) UpdateAgentConfig(a AgtOstraInfo, r *RPCResp) error {
	return pick(a, configFix, AgtOstraInfo{}, r, RPCResp{})
}

// Statusward's methods: RunID chooses the reply: 0 the zero one, 1 the full one, 2 the full one with
// a text error in HttpOrigErr, 3 a method error, 4 the full one with a struct error in HttpOrigErr.
type Statusward struct{}

func (Statusward) GetHealthHandler(a GetHealthReq, r *RPCResp) error {
	switch a.RunID {
	case 0:
	case 1:
		*r = fullResp
	case 2:
		*r = fullResp
		r.HttpOrigErr = StrErr("disk full")
	case 3:
		return errors.New("health probe failed")
	case 4:
		*r = fullResp
		r.HttpOrigErr = &OrigErr{Msg: "disk full"}
	default:
		return fmt.Errorf("unexpected run id %d", a.RunID)
	}
	return nil
}
func (Statusward) UpdateAgentConfig(a AgtOstraInfo, r *RPCResp) error {
	return pick(a, configFix, AgtOstraInfo{}, r, RPCResp{})
}

type Telemetry struct{}

func (Telemetry) GetTelemetryHandler(a GetHealthReq, r *RPCResp) error {
	return pick(a, GetHealthReq{}, GetHealthReq{}, r, okResp)
}
func (Telemetry) TelemetryOptInHandler(a OptInReq, r *RPCResp) error {
	return pick(a, OptInReq{OptInInfo: "yes"}, OptInReq{}, r, RPCResp{HttpRespCode: 204})
}
func (Telemetry) UpdateAgentConfig(a AgtOstraInfo, r *RPCResp) error {
	return pick(a, configFix, AgtOstraInfo{}, r, RPCResp{})
}

// The scanner: run id 13 is refused.
type Scanner struct{}

func (Scanner) GetRunStatusForID(a RunStatusMonitorReq, r *string) error {
	switch a.Runid {
	case 0:
		*r = ""
	case 0xFFFFFFFF:
		*r = "running"
	default:
		return fmt.Errorf("unexpected run id %d", a.Runid)
	}
	return nil
}
func (Scanner) StartScannerHandler(a StartScannerReq, r *bool) error {
	*r = true
	return expect(a, StartScannerReq{ScannerRunConfig: scanFix})
}
func (Scanner) StopScannerHandler(a StopScannerReq, r *bool) error {
	if a.ScannerRunID == 13 {
		return errors.New("no running jobs")
	}
	*r = true
	return expect(a, StopScannerReq{ScannerRunID: 7})
}

type Recall struct{}

func (Recall) GetPendingTaskCount(a GetPendingTaskReq, r *GetPendingTaskResp) error {
	*r = pendingFix
	return nil
}

// serveService listens on addr and serves svc under "Handler" with Go's HTTP front.
func serveService(addr string, svc interface{}) (net.Listener, error) {
	s := rpc.NewServer()
	if err := s.RegisterName("Handler", svc); err != nil {
		return nil, err
	}
	mux := http.NewServeMux()
	mux.Handle(rpc.DefaultRPCPath, s)
	l, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	go http.Serve(l, mux)
	return l, nil
}

func services() map[string]interface{} {
	return map[string]interface{}{
		"scanner": Scanner{}, "recall": Recall{}, "migration": Migration{}, "statusward": Statusward{},
		"telemetry": Telemetry{},
	}
}
