package main

// The records the interop tests exchange; the C++ side declares the same fields under the same names.

// Inner is a small nested record.
type Inner struct {
	Name  string
	Count int32
	Tags  []string
}

// Sink holds every kind of field the agents' records use.
type Sink struct {
	Flag    bool
	U8      uint8
	U16     uint16
	U32     uint32
	U64     uint64
	U       uint
	I       int
	I8      int8
	I16     int16
	I32     int32
	I64     int64
	F       float64
	Text    string
	Blob    []byte
	Texts   []string
	Items   []Inner
	ByName  map[string]Inner
	Meta    map[string]interface{}
	Nested  Inner
	Opt     *Inner
	OptText *string
	OrigErr error
	Dyn     interface{}
}

// Request and Response are net/rpc's headers.
type Request struct {
	ServiceMethod string
	Seq           uint64
}

type Response struct {
	ServiceMethod string
	Seq           uint64
	Error         string
}

// Reply mirrors the agents' reply record.
type Reply struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int
	JsonBytes        []byte
}

// TextError is an error type a peer may register: its value is a plain string on the wire.
type TextError string

func (e TextError) Error() string { return string(e) }

// CodedError is a registered error type with exported fields: a struct on the wire.
type CodedError struct {
	Code int
	Msg  string
}

func (e CodedError) Error() string { return e.Msg }

// Empty is an argument-less call's argument.
type Empty struct{}
