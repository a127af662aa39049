package main

import "math"

// Values both sides know: the C++ tests send and expect exactly these (tests/interop/rpc/fixtures.hpp).

var fullResp = RPCResp{Err: true, HttpErrorCode: "ErrInternalError", HttpErrorMessage: "boom <&> ü",
	HttpRespCode: 503, JsonBytes: []byte(`{"a":1}`)}

var okResp = RPCResp{HttpRespCode: math.MaxInt64, JsonBytes: []byte{0, 1, 2, 255}}

var jobFix = Pyra2AgentJob{RunID: math.MaxUint64, Instance: math.MaxUint32, TierId: 7, PrimaryVolume: "/vol/prim ü",
	Policy: Pyra2AgentPolicy{Name: "gold", Version: math.MaxUint16, RuleGroup: "r1;r2"}, PolicyType: math.MaxUint8,
	Epoch: "1700000000"}

var tierFix = Ostra2AgentTierOperationReqT{Primary: "p", Secondary: "s", ShadowVolume: "sh", IsDelete: true}

var listVolFix = Ostra2AgentListVolumeRequestT{AgentName: "agent-1", TWVPair: true, MediaVolPath: "/media"}

var runInfoFix = RunInfo{RunID: 1 << 40, Instance: 3}

var fileStatusFix = FileStatusRequestT{FileId: "f1", FilePath: []string{"/a", "", "/b/c"}, VolumeName: "vol",
	Metadata: map[string]interface{}{"s": "x", "n": 1.5, "b": true, "nil": nil,
		"nested": map[string]interface{}{"k": []interface{}{"a", 2.0}}},
	ChunkInfos: []ChunkInfoArr{{ChunkID: "c1", Offset: math.MinInt64, Hash: "h"}, {}}}

var twvFix = TWVToOSTRAMigrationRequestT{PrimaryVolume: "p", ShadowVolume: "s", Epoch: "e", RunID: 9,
	TierID: math.MaxUint32, Schedule: "daily"}

var pingFix = OSTRA2agentPingEpochReq{ShadowVol: "sv", Epoch: "123"}

var cbvFix = CBVRemove{Volume: "v1"}

const collectorRoot = "/root/path"

var scanFix = ScanRunConfig{ScannerRunID: 5, IsIncremental: true,
	LastScannedVolumes: map[string]VolumeScanInfo{
		"v1": {VolumeId: "id1", AgentName: "a1", LastScanStatus: "done", VolumeName: "vol1"},
		"v2": {}},
	ToCheckMedia: true, MediaVolPath: "/m"}

var pendingFix = GetPendingTaskResp{RecallPending: math.MaxInt64, RecallPriorityPending: -1}

var configFix = AgtOstraInfo{
	Agi: AgtGlobalInfo{Version: math.MinInt64, Fdn: "cn=g", AllowDataInSecure: "false"},
	Asi: AgtSpecInfo{Version: 3, Fdn: "cn=s", Id: "id-1", GatewayServers: []string{"gw1:443", "gw2"},
		DataServers: []string{"ds1"}, AgentsIsEnabled: "true", AgtPort: "8000", RcAgtPort: "8001", ScanPort: "8002",
		Throttleenabled: "yes", Throttleduration: 60, Throttlefilelimit: math.MaxInt64, IsOfflineModeActive: "no",
		LogLvl: "debug"}}
