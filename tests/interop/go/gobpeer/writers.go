package main

import "math"

// SinkPlus is Sink's name with fields in another order and fields the C++ side does not have, of
// every wire kind.
type SinkPlus struct {
	Extra1   map[string][]Inner
	Text     string
	Extra2   Inner
	Extra3   [3]int
	U64      uint64
	Extra4   interface{}
	Extra5   []map[string]interface{}
	Extra6   complex128
	Nested   Inner
	Extra7   *CodedError
	I64      int64
	Extra8   []byte
	Extra9   float32
	ExtraErr error
}

// Wide has a field the C++ side holds in a narrower integer.
type Wide struct {
	Name string
	U8   uint64
	I8   int64
}

// writers are the fixed Go-side streams.
var writers = map[string]func() []interface{}{
	// Replies whose error interface holds: a registered string-kinded error, a registered struct
	// error, nil.
	"errors": func() []interface{} {
		return []interface{}{
			&Reply{Err: true, HttpErrorCode: "ErrX", HttpOrigErr: TextError("disk full"), HttpRespCode: 500},
			&Reply{Err: true, HttpOrigErr: CodedError{Code: 7, Msg: "bad"}, HttpErrorMessage: "after"},
			&Reply{HttpRespCode: 200, JsonBytes: []byte(`{"a":1}`)},
		}
	},
	// Dynamic values of kinds our side only reads, each defined inline on first use.
	"meta": func() []interface{} {
		return []interface{}{
			&Sink{Text: "m", Meta: map[string]interface{}{
				"int": 42, "i64": int64(-7), "u": uint(9), "f": 2.5, "s": "x", "b": true, "nil": nil,
				"list": []interface{}{"a", 1.0, []interface{}{map[string]interface{}{"deep": "yes"}}},
				"map":  map[string]interface{}{"k": []interface{}{}},
				"strs": []string{"p", "q"},
				"err":  TextError("t"),
			}, Dyn: []interface{}{map[string]interface{}{"x": false}}, I: 3},
			&Sink{Text: "again", Meta: map[string]interface{}{"list": []interface{}{"b"}}},
		}
	},
	// Fields in another order and unknown fields of every kind, all to be skipped.
	"unknown": func() []interface{} {
		return []interface{}{&SinkPlus{
			Extra1: map[string][]Inner{"k": {{Name: "in", Tags: []string{"t"}}}},
			Text:   "kept", Extra2: Inner{Name: "x", Count: 3}, Extra3: [3]int{1, 2, 3}, U64: math.MaxUint64,
			Extra4: map[string]interface{}{"a": []interface{}{1.0}}, Extra5: []map[string]interface{}{{"z": "y"}},
			Extra6: complex(1, 2), Nested: Inner{Name: "n", Count: -1}, Extra7: &CodedError{1, "c"},
			I64: math.MinInt64, Extra8: []byte{1}, Extra9: 1.5, ExtraErr: CodedError{2, "e"},
		}}
	},
	// The error reply: header, then the empty-struct placeholder, twice.
	"placeholder": func() []interface{} {
		return []interface{}{
			&Response{ServiceMethod: "Handler.X", Seq: 1, Error: "scanner busy"}, struct{}{},
			&Response{ServiceMethod: "Handler.X", Seq: 2, Error: "again"}, struct{}{},
		}
	},
	// Values that do not fit the receiving field.
	"wide": func() []interface{} {
		return []interface{}{&Wide{Name: "ok", U8: 255, I8: -128}, &Wide{Name: "wide", U8: 256}}
	},
	"narrowneg": func() []interface{} { return []interface{}{&Wide{I8: -129}} },
}
