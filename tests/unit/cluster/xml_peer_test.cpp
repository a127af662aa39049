// Differential check of the lenient XML reading against the standard library decoder of the peers'
// language (goxml/): tens of thousands of generated fragments of cluster replies, mostly malformed,
// must decode to the same envelope text, the same listing record, or the same error text.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "runtime/process.hpp"
#include "manage/klx.hpp"
#include "manage/xml_decode.hpp"
#include "vfs/records.hpp"
#include "test_runtime.hpp"

namespace {

// What the peer program prints for one input.
std::string OurLines(const std::string& in) {
  std::string out;
  auto reply = manage::UnmarshalKlxReply(in);
  out += reply ? "K OK " + base::JsonEncode(*reply) : "K ERR " + reply.error()->Error();
  out += "\n";
  vfs::ConfigData doc;
  base::Error e = manage::xml::Decode(in, doc);
  out += e ? "C ERR " + e->Error() : "C OK " + base::JsonEncode(base::Sprintf("%+v", doc.ListClusterResources));
  return out + "\n";
}

// Inputs glued from pieces of cluster replies and the usual ways of getting XML wrong.
std::vector<std::string> Inputs(int count) {
  static const std::string_view kPieces[] = {
      "<clusterConfig>", "</clusterConfig>", "<listClusterResources>", "</listClusterResources>",
      "<resourceInfo>", "</resourceInfo>", "<name>", "</name>", "<resourceType>", "</resourceType>",
      "<result value=ok>", "<result value=\"a&amp;b\">", "</result>", "<description>", "</description>",
      "<klxReply>", "</klxReply>", "<poolName/>", "<distinguishedName>", "</distinguishedName>", "pool",
      "text ", "&amp;", "&lt;", "&bogus;", "&#65;", "&#x4A;", "&#;", "&", "&#xD7FF;", "&#1;", "<![CDATA[",
      "]]>", "<!--", "-->", "<?xml version=\"1.0\"?>", "<?pi x?>", "<!DOCTYPE d>", "\n", "\r\n", "\r", " ",
      "\"", "'", "=", "<", ">", "/", "</", "/>", "\xc3\xa9", "\xff", std::string_view("\0", 1),
      "<x:name xmlns:x=\"u\">", "</x:name>", "xmlns=\"d\"", "<a b c=d e=\"f\">", "</a>", "<a>", ":", ".",
      "-", "\t"};
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<int> len(1, 25), pick(0, std::size(kPieces) - 1), coin(0, 9);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    if (coin(rng) < 3) s += "<klxReply>";
    if (coin(rng) < 3) s += "<clusterConfig><listClusterResources>";
    for (int n = len(rng); n > 0; --n) {
      s += kPieces[pick(rng)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(XmlPeerTest, SameResultsAsThePeersLenientDecoder) {
  const std::vector<std::string> inputs = Inputs(20000);
  const std::string file = "/tmp/xml_peer_inputs_" + std::to_string(::getpid());
  {
    std::ofstream f(file, std::ios::binary);
    for (const auto& in : inputs) {
      std::string b64 = base::JsonEncode(base::Bytes(in.begin(), in.end()));
      f << b64.substr(1, b64.size() - 2) << "\n";
    }
  }
  runtime::ProcessSpec job;
  job.program = GOXML_PEER;
  job.args = {file};
  job.deadline = std::chrono::seconds(120);
  runtime::ProcessResult peer = testsupport::TestRuntime().RunProcess(job);
  std::filesystem::remove(file);
  ASSERT_TRUE(peer.ok()) << (peer.error() ? peer.error()->Error() : "") << peer.err;

  std::istringstream lines(peer.out);
  int differences = 0;
  for (const auto& in : inputs) {
    std::string k, c;
    std::getline(lines, k);
    std::getline(lines, c);
    const std::string want = k + "\n" + c + "\n";
    const std::string got = OurLines(in);
    if (got != want && ++differences <= 5)
      ADD_FAILURE() << "input " << base::JsonEncode(in) << "\npeer:\n" << want << "ours:\n" << got;
  }
  EXPECT_EQ(differences, 0);
}

}  // namespace
