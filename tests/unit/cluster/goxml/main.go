// Reads XML inputs with the standard library's lenient decoder and prints, per input, what the
// envelope and the configuration listing decode to. The C++ reader must print the same lines.
//
// Input: one base64 text per line in the file named by the only argument.
// Output per input: "K OK <json text>" or "K ERR <error>", then "C OK <json of %+v>" or "C ERR <error>".
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"encoding/xml"
	"fmt"
	"os"
)

type klxReplyT struct {
	XMLName xml.Name `xml:"klxReply"`
	Data    string   `xml:",innerxml"`
}

type ResType struct {
	Value string `xml:",innerxml"`
}

type Result struct {
	Type        string `xml:"value,attr"`
	Description string `xml:"description"`
}

type ResourceInfo struct {
	Name              string  `xml:"name"`
	ResourceType      ResType `xml:"resourceType"`
	IpAddress         string  `xml:"ipAddress"`
	DistinguishedName string  `xml:"distinguishedName"`
	PoolName          string  `xml:"poolName"`
}

type ListResources struct {
	ResInfo []ResourceInfo `xml:"resourceInfo"`
	Result  Result         `xml:"result"`
}

type ConfigData struct {
	XMLName              xml.Name      `xml:"clusterConfig"`
	ListClusterResources ListResources `xml:"listClusterResources"`
}

func decode(in []byte, v any) error {
	d := xml.NewDecoder(bytes.NewReader(in))
	d.Strict = false
	return d.Decode(v)
}

func main() {
	f, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<24)
	for sc.Scan() {
		in, err := base64.StdEncoding.DecodeString(sc.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		var r klxReplyT
		if err := decode(in, &r); err != nil {
			fmt.Fprintln(out, "K ERR", err.Error())
		} else {
			j, _ := json.Marshal(r.Data)
			fmt.Fprintln(out, "K OK", string(j))
		}
		var c ConfigData
		if err := decode(in, &c); err != nil {
			fmt.Fprintln(out, "C ERR", err.Error())
		} else {
			j, _ := json.Marshal(fmt.Sprintf("%+v", c.ListClusterResources))
			fmt.Fprintln(out, "C OK", string(j))
		}
	}
}
