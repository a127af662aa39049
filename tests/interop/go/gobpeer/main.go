// gobpeer: the Go side of the gob interop tests.
//
//	gobpeer roundtrip KIND FILE  decode KIND values from FILE until EOF, re-encode each to stdout (one stream)
//	gobpeer describe FILE        decode Sink values from FILE, print Go's view of the dynamic fields, one line each
//	gobpeer write CASE           write a fixed stream that only Go produces (see writers)
//
// Any decoding error ends the program with status 1 and the error on stderr.
package main

import (
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"sort"
	"strings"
)

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
	gob.Register(TextError(""))
	gob.Register(CodedError{})
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func newValue(kind string) interface{} {
	switch kind {
	case "sink":
		return new(Sink)
	case "inner":
		return new(Inner)
	case "reply":
		return new(Reply)
	case "request":
		return new(Request)
	case "response":
		return new(Response)
	case "empty":
		return new(Empty)
	case "string":
		return new(string)
	case "bool":
		return new(bool)
	case "uint64":
		return new(uint64)
	case "texts":
		return new([]string)
	}
	fail("unknown kind %q", kind)
	return nil
}

func open(path string) io.Reader {
	f, err := os.Open(path)
	if err != nil {
		fail("%v", err)
	}
	return f
}

func roundtrip(kind, path string) {
	dec := gob.NewDecoder(open(path))
	enc := gob.NewEncoder(os.Stdout)
	for n := 0; ; n++ {
		v := newValue(kind)
		if err := dec.Decode(v); err == io.EOF {
			return
		} else if err != nil {
			fail("value %d: %v", n, err)
		}
		if err := enc.Encode(v); err != nil {
			fail("encoding value %d: %v", n, err)
		}
	}
}

// describe shows a dynamic value with its Go types: float64(1.5), string("x"), []{...}, map{k:...}.
func describe(v interface{}) string {
	switch x := v.(type) {
	case nil:
		return "nil"
	case []interface{}:
		parts := make([]string, len(x))
		for i, e := range x {
			parts[i] = describe(e)
		}
		return "[" + strings.Join(parts, " ") + "]"
	case map[string]interface{}:
		keys := make([]string, 0, len(x))
		for k := range x {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		parts := make([]string, len(keys))
		for i, k := range keys {
			parts[i] = k + ":" + describe(x[k])
		}
		return "{" + strings.Join(parts, " ") + "}"
	case string:
		return fmt.Sprintf("string(%q)", x)
	}
	return fmt.Sprintf("%T(%v)", v, v)
}

func describeAll(path string) {
	dec := gob.NewDecoder(open(path))
	for n := 0; ; n++ {
		var s Sink
		if err := dec.Decode(&s); err == io.EOF {
			return
		} else if err != nil {
			fail("value %d: %v", n, err)
		}
		fmt.Printf("meta=%s dyn=%s origerr=%v opt=%v opttext=%v\n", describe(s.Meta), describe(s.Dyn), s.OrigErr,
			s.Opt != nil, s.OptText != nil)
	}
}

func main() {
	if len(os.Args) < 3 || (os.Args[1] == "roundtrip") != (len(os.Args) == 4) {
		fail("usage: gobpeer roundtrip KIND FILE | describe FILE | write CASE")
	}
	switch os.Args[1] {
	case "roundtrip":
		roundtrip(os.Args[2], os.Args[3])
	case "describe":
		describeAll(os.Args[2])
	case "write":
		w, ok := writers[os.Args[2]]
		if !ok {
			fail("unknown case %q", os.Args[2])
		}
		enc := gob.NewEncoder(os.Stdout)
		for i, v := range w() {
			if err := enc.Encode(v); err != nil {
				fail("encoding value %d: %v", i, err)
			}
		}
	default:
		fail("unknown command %q", os.Args[1])
	}
}
