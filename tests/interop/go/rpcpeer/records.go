package main

// The records of the agents' loopback RPC methods, with the same field names as the C++ side
// (gob matches fields by name; type names play no part).

type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

// OrigErr is an error type gob can carry inside RPCResp.HttpOrigErr (it has exported fields).
type OrigErr struct{ Msg string }

func (e *OrigErr) Error() string { return e.Msg }

// StrErr is an error whose gob form is a plain string.
type StrErr string

func (e StrErr) Error() string { return string(e) }

type Pyra2AgentPolicy struct {
	Name      string
	Version   uint16
	RuleGroup string
}

type Pyra2AgentJob struct {
	RunID         uint64
	Instance      uint32
	TierId        uint32
	PrimaryVolume string
	Policy        Pyra2AgentPolicy
	PolicyType    uint8
	ShadowVolume  string
	Epoch         string
}

type Ostra2AgentTierOperationReqT struct {
	Primary      string
	Secondary    string
	Suffix       string
	ShadowVolume string
	IsDelete     bool
}

type Ostra2AgentListVolumeRequestT struct {
	AgentName    string
	TWVPair      bool
	ToCheckMedia bool
	MediaVolPath string
}

type RunInfo struct {
	RunID    uint64
	Instance uint32
}

type StopInfo struct{ RunID uint64 }

type ChunkInfoArr struct {
	ChunkID string
	Offset  int64
	Hash    string
}

type FileStatusRequestT struct {
	FileId     string
	FilePath   []string
	VolumeName string
	Name       string
	Metadata   map[string]interface{}
	ChunkInfos []ChunkInfoArr
}

type TWVToOSTRAMigrationRequestT struct {
	PrimaryVolume string
	ShadowVolume  string
	Epoch         string
	RunID         uint64
	TierID        uint32
	PolicyID      uint32
	Schedule      string
}

type OSTRA2agentPingEpochReq struct {
	ShadowVol string
	Epoch     string
}

type CBVRemove struct{ Volume string }

type VolumeScanInfo struct {
	VolumeId       string
	AgentName      string
	LastScanStatus string
	VolumeName     string
}

type ScanRunConfig struct {
	ScannerRunID       uint32
	IsIncremental      bool
	LastScannedVolumes map[string]VolumeScanInfo
	ToCheckMedia       bool
	MediaVolPath       string
}

type StartScannerReq struct{ ScannerRunConfig ScanRunConfig }
type StopScannerReq struct{ ScannerRunID uint32 }
type RunStatusMonitorReq struct{ Runid uint32 }

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type GetPendingTaskReq struct{}
type GetPendingTaskResp struct {
	RecallPending         int64
	RecallPriorityPending int64
	OtherPending          int64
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
