// The lenient XML reading of cluster replies, the envelopes, and the pure helpers of the listing.
// Expected results were checked against the peers' own lenient decoder.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gofmt/gofmt.hpp"
#include "log_capture.hpp"
#include "manage/klx.hpp"
#include "manage/xml_decode.hpp"
#include "vfs/vfs.hpp"

namespace {

std::string Outcome(const base::Result<std::string>& r) { return r ? "OK " + *r : "ERR " + r.error()->Error(); }

// Reading the reply envelope: what comes out as the raw reply document, or the error text.
TEST(KlxReplyTest, ReadingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<klxReply><a>1</a></klxReply>", "OK <a>1</a>"},
      // Declarations, comments, directives, instructions and blanks before the element are passed over.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<klxReply>x</klxReply>", "OK x"},
      {"<!DOCTYPE x [<!ENTITY a \"b\"> <!-- c -->]><klxReply>1</klxReply>", "OK 1"},
      {"<?target data?> \n\t<klxReply/>", "OK "},
      // Raw inner XML: entities, CDATA and line ends stay exactly as written.
      {"<klxReply>a &amp; &bogus; <![CDATA[x]]>\r\n<b c='1'/></klxReply>",
       "OK a &amp; &bogus; <![CDATA[x]]>\r\n<b c='1'/>"},
      // Whatever follows the element is not read.
      {"<klxReply>x</klxReply><broken", "OK x"},
      // Lenient: an end tag closes the open elements it does not match (the raw text then runs up to
      // the invented end), unquoted and bare attribute values are accepted.
      {"<klxReply><a>text</klxReply>", "OK <a>text</klxReply>"},
      {"<klxReply></other>", "OK "},
      {"<klxReply x=1 y z=\"q\">d</klxReply>", "OK d"},
      {"<klxReply a=\n\"1\">x</klxReply>", "OK x"},
      {"<klxReply></klxReply  >", "OK "},
      {"<klxReply>&#xD800;&#x110000;&#99999999999999999999;</klxReply>",
       "OK &#xD800;&#x110000;&#99999999999999999999;"},
      // The first element must be the envelope.
      {"<virtualIO><datastream name=\"command\"/></virtualIO><klxReply>x</klxReply>",
       "ERR expected element type <klxReply> but have <virtualIO>"},
      {"<x:klxReply xmlns:x=\"urn:a\">ns</x:klxReply>", "OK ns"},
      {"", "ERR EOF"},
      {"  \n ", "ERR EOF"},
      {"<klxReply>abc", "ERR XML syntax error on line 1: unexpected EOF"},
      {"<klxReply>\n<a>\n</b>", "OK \n<a>\n</b>"},  // one stray end tag closes both
      {"<klxReply>\n<a>\n", "ERR XML syntax error on line 3: unexpected EOF"},
      {"</klxReply>", "ERR XML syntax error on line 1: unexpected end element </klxReply>"},
      {"<klxReply></klxReply x>", "ERR XML syntax error on line 1: invalid characters between </klxReply and >"},
      {"<klxReply></>", "ERR XML syntax error on line 1: expected element name after </"},
      {"<klxReply a=b=c>1</klxReply>", "ERR XML syntax error on line 1: expected attribute name in element"},
      {"<klxReply a=\"<\">", "ERR XML syntax error on line 1: unescaped < inside quoted string"},
      {"<klxReply a='x'/ >", "ERR XML syntax error on line 1: expected /> in element"},
      {"<1r/>", "ERR XML syntax error on line 1: invalid XML name: 1r"},
      {"<!-- a -- b --><klxReply/>", "ERR XML syntax error on line 1: invalid sequence \"--\" not allowed in comments"},
      {"<!-x><klxReply/>", "ERR XML syntax error on line 1: invalid sequence <!- not part of <!--"},
      {"<![CDAT[x]]><klxReply/>", "ERR XML syntax error on line 1: invalid <![ sequence"},
      {"<klxReply><![CDATA[abc", "ERR XML syntax error on line 1: unexpected EOF in CDATA section"},
      {"<? x?><klxReply/>", "ERR XML syntax error on line 1: expected target name after <?"},
      {"<klxReply>\xff</klxReply>", "ERR XML syntax error on line 1: invalid UTF-8"},
      {"<klxReply>&#0;</klxReply>", "ERR XML syntax error on line 1: illegal character code U+0000"},
      {"<klxReply>]]></klxReply>", "ERR XML syntax error on line 1: unescaped ]]> not in CDATA section"},
      {"<?xml version=\"1.1\"?><klxReply/>", "ERR xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><klxReply/>",
       "ERR xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"},
      {"<a xmlns:p=\"u\"><p:b></b></a>", "ERR expected element type <klxReply> but have <a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(manage::UnmarshalKlxReply(c.in)), c.want) << c.in;
}

// Reading a listing document: %+v of what was read, or the error text.
TEST(ListingDocumentTest, ReadingRules) {
  auto read = [](const std::string& in) {
    vfs::ConfigData doc;
    if (base::Error e = manage::xml::Decode(in, doc)) return "ERR " + e->Error();
    return "OK " + base::Sprintf("%+v", doc.ListClusterResources);
  };
  const std::string head = "<clusterConfig><listClusterResources>";
  const std::string tail = "</listClusterResources></clusterConfig>";
  struct Case {
    std::string in, want;
  } cases[] = {
      {head +
           "<resourceInfo><name>p1</name><resourceType>pool</resourceType><ipAddress>10.0.0.1</ipAddress>"
           "<distinguishedName>cn=p1,o=x</distinguishedName><poolName>P1</poolName></resourceInfo>"
           "<result value=\"0\"><description>done</description></result>" +
           tail,
       "OK {ResInfo:[{Name:p1 ResourceType:{Value:pool} IpAddress:10.0.0.1 DistinguishedName:cn=p1,o=x PoolName:P1}] "
       "Result:{Type:0 Description:done}}"},
      // Text fields: entities decoded (unknown ones kept), CDATA taken literally, child elements skipped,
      // the last of repeated elements wins (an empty one too); the type keeps its raw inner XML.
      {head +
           "<resourceInfo><name>a &amp; b &bogus; &#65;&#x42; &lt</name><poolName><![CDATA[<p>]]></poolName>"
           "<distinguishedName>x<skip>inner</skip>y</distinguishedName>"
           "<resourceType><b>my</b>pool &amp;</resourceType></resourceInfo>"
           "<resourceInfo><name>first</name><name>second</name><poolName>p</poolName><poolName/></resourceInfo>" +
           tail,
       "OK {ResInfo:[{Name:a & b &bogus; AB &lt ResourceType:{Value:<b>my</b>pool &amp;} IpAddress: "
       "DistinguishedName:xy PoolName:<p>} {Name:second ResourceType:{Value:} IpAddress: DistinguishedName: "
       "PoolName:}] Result:{Type: Description:}}"},
      // Unknown elements and attributes are passed over; unquoted and bare attribute values.
      {head + "<unknown><resourceInfo><name>hidden</name></resourceInfo></unknown><result x=1 value=ok-1/>" + tail,
       "OK {ResInfo:[] Result:{Type:ok-1 Description:}}"},
      {head + "<result checked value/>" + tail, "OK {ResInfo:[] Result:{Type:value Description:}}"},
      // A second result element updates only what it carries.
      {head + "<result value=\"1\"/><result><description>d</description></result>" + tail,
       "OK {ResInfo:[] Result:{Type:1 Description:d}}"},
      // A missing end tag is closed by the next end tag that does not match.
      {head + "<resourceInfo><name>n</resourceInfo>" + tail,
       "OK {ResInfo:[{Name:n ResourceType:{Value:} IpAddress: DistinguishedName: PoolName:}] "
       "Result:{Type: Description:}}"},
      // Prefixed names match by their local part.
      {"<x:clusterConfig xmlns:x=\"urn:a\"><x:listClusterResources><resourceInfo><x:name>n</x:name>"
       "</resourceInfo></x:listClusterResources></x:clusterConfig>",
       "OK {ResInfo:[{Name:n ResourceType:{Value:} IpAddress: DistinguishedName: PoolName:}] "
       "Result:{Type: Description:}}"},
      {"<clusterManage/>", "ERR expected element type <clusterConfig> but have <clusterManage>"},
      {head + "<resourceInfo><name>n</name>", "ERR XML syntax error on line 1: unexpected EOF"},
      {head + "<result value=\"a\nb\"/>\n<resourceInfo><name>&#1;</name></resourceInfo>" + tail,
       "ERR XML syntax error on line 3: illegal character code U+0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.in), c.want) << c.in;
}

TEST(KlxRequestTest, EnvelopeIsPlain) {
  EXPECT_EQ(manage::MarshalKlxRequest({std::string(vfs::kListConfigRequest)}),
            "<klxRequest><clusterConfig><listClusterResources/></clusterConfig></klxRequest>");
  // The document goes in as raw XML, unescaped.
  EXPECT_EQ(manage::MarshalKlxRequest({"a<b>&amp;\"</b>"}), "<klxRequest>a<b>&amp;\"</b></klxRequest>");
  EXPECT_EQ(manage::kPreamble.size(), 51u);
  // What a request looks like to the service after one round trip through its own reader.
  EXPECT_EQ(Outcome(manage::UnmarshalKlxReply("<klxReply>" + std::string(vfs::kListManageRequest) + "</klxReply>")),
            "OK " + std::string(vfs::kListManageRequest));
}

TEST(GetCnFromDnTest, Cases) {
  struct Case {
    std::string dn, cn;
  } cases[] = {
      {"cn=pool1_srv,o=corp", "pool1_srv"},
      {"ou=x", "x"},                // the attribute name is not examined
      {" cn = x ,o=corp", " x "},   // nor is white space removed
      {"cn=a=b,o=corp", "a"},
      {"cn=,o=corp", ""},
      {"", ""},
      {"no-equals,o=corp", ""},    // only the first component counts
      {",cn=x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vfs::GetCnFromDn(c.dn), c.cn) << c.dn;
}

class ServerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("server_name_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& content) {
    std::string path = (dir_ / "yrd.conf").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ServerNameTest, FirstServerNameLineWithAnEqualsSign) {
  struct Case {
    std::string content, name;
  } cases[] = {
      {"server-name=srv1\n", "srv1"},
      {"ldap-host=l\nserver-name=srv1\nserver-name=srv2\n", "srv1"},
      {"server-name = srv1 \n", " srv1 "},  // blanks are kept
      {"server-name\nserver-name:x\nmy-server-name-is=x=y\n", "x"},
      {"server-name=crlf\r\n", "crlf"},
      {"server-name=last-line-without-end", "last-line-without-end"},
      {"server-name=\nserver-name=later\n", ""},  // the first match wins even when empty
      {"SERVER-NAME=upper\n", ""},
      {"", ""},
      {std::string(65535, 'x') + "\nserver-name=after-long-line\n", "after-long-line"},
  };
  for (const auto& c : cases) EXPECT_EQ(vfs::GetServerNameFromFile(Write(c.content)), c.name) << c.content.substr(0, 40);
}

TEST_F(ServerNameTest, UnreadableFileGivesEmptyNameAndOneErrorLine) {
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string path, log;
  } cases[] = {
      {missing, "error: Failed to get server name, error = open " + missing + ": no such file or directory"},
      {dir_.string(), "error: Failed to get server name, error = read " + dir_.string() + ": is a directory"},
      // A line beyond the 64 KiB limit stops the scan before the server line.
      {Write(std::string(65536, 'x') + "\nserver-name=srv\n"),
       "error: Failed to get server name, error = bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    cluster_test::LogCapture log;
    EXPECT_EQ(vfs::GetServerNameFromFile(c.path), "") << c.path;
    EXPECT_THAT(log.Entries(), ::testing::ElementsAre(c.log));
  }
  cluster_test::LogCapture log;
  EXPECT_EQ(vfs::GetServerNameFromFile(Write("no-name-here=1\n")), "");
  EXPECT_THAT(log.Entries(), ::testing::IsEmpty());  // nothing wrong, just no name
}

}  // namespace
