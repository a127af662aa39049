// The health report: a probe's report read by the loose rules and written back exactly, the codecs'
// error texts, the log form of a report, and the ranking of health words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gofmt/gofmt.hpp"
#include "json/json.hpp"
#include "health/ranking.hpp"
#include "health/report.hpp"

namespace health {
namespace {

// One report as a probe prints it, and the same report as the query writes it.
struct RoundTripCase {
  const char* in;
  const char* out;
};

TEST(HealthReport, ReadsLooselyAndWritesExactly) {
  // Numbers pass through a double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // comes back as 9007199254740992; 9223372036854775808 is 2^63, which it holds exactly and which
  // still fits the unsigned range.
  const RoundTripCase cases[] = {
      // start time: whole numbers stay, fractions drop, exponents resolve, texts stay texts
      {R"({"serviceName":"a","type":"t","status":"Healthy","runningSince":1700000000})",
       R"({"serviceName":"a","type":"t","status":"Healthy","runningSince":1700000000})"},
      {R"({"runningSince":12.9})", R"({"serviceName":"","type":"","status":"","runningSince":12})"},
      {R"({"runningSince":1.5e2})", R"({"serviceName":"","type":"","status":"","runningSince":150})"},
      {R"({"runningSince":"since Monday"})", R"({"serviceName":"","type":"","status":"","runningSince":"since Monday"})"},
      {R"({"runningSince":null})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"status":"Healthy"})", R"({"serviceName":"","type":"","status":"Healthy","runningSince":null})"},
      {R"({"runningSince":9223372036854775808})",
       R"({"serviceName":"","type":"","status":"","runningSince":9223372036854775808})"},
      {R"({"runningSince":9007199254740993})", R"({"serviceName":"","type":"","status":"","runningSince":9007199254740992})"},
      // outside the unsigned range: clamped to its ends
      {R"({"runningSince":-5})", R"({"serviceName":"","type":"","status":"","runningSince":0})"},
      {R"({"runningSince":1e30})", R"({"serviceName":"","type":"","status":"","runningSince":18446744073709551615})"},
      // a text and a number under one key twice: the number is written
      {R"({"runningSince":"x","runningSince":5})", R"({"serviceName":"","type":"","status":"","runningSince":5})"},
      // extra information: one text becomes a list; either key case; empty forms are left out
      {R"({"AdditionalInfo":"one"})", R"({"serviceName":"","type":"","status":"","runningSince":null,"AdditionalInfo":["one"]})"},
      {R"({"additionalInfo":["a","b"]})",
       R"({"serviceName":"","type":"","status":"","runningSince":null,"AdditionalInfo":["a","b"]})"},
      {R"({"AdditionalInfo":[]})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"AdditionalInfo":null})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"AdditionalInfo":["a","b"],"additionalInfo":"c"})",
       R"({"serviceName":"","type":"","status":"","runningSince":null,"AdditionalInfo":["c"]})"},
      // children: at any depth, written only when there are some; a missing type is ""
      {R"({"children":null})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"children":[]})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"children":[{"serviceName":"c","children":[{"status":"UnHealthy","runningSince":"t"}]}]})",
       R"({"serviceName":"","type":"","status":"","runningSince":null,"children":[{"serviceName":"c","type":"","status":"","runningSince":null,"children":[{"serviceName":"","type":"","status":"UnHealthy","runningSince":"t"}]}]})"},
      // keys: any letter case, unknown ones dropped, the later of two wins, null leaves a text empty
      {R"({"SERVICENAME":"n","Type":"t","extra":{"x":1},"status":"a","status":"b"})",
       R"({"serviceName":"n","type":"t","status":"b","runningSince":null})"},
      {R"({"status":null})", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {"null", R"({"serviceName":"","type":"","status":"","runningSince":null})"},
      {R"({"serviceName":"<a&b>"})", R"({"serviceName":"\u003ca\u0026b\u003e","type":"","status":"","runningSince":null})"},
  };
  for (const auto& c : cases) {
    // A new report for each case, because a field the input does not mention would otherwise show
    // the value of the case before.
    ServiceHealth report;
    // Reading must succeed before the written text means anything, so this check ends the test,
    // while a wrong text below lets the remaining cases run.
    ASSERT_EQ(ReadServiceHealth(c.in, report), nullptr) << c.in;
    EXPECT_EQ(base::JsonEncode(report), c.out) << c.in;
  }
}

TEST(HealthReport, UnreadableReportsFailWithTheCodecsTexts) {
  // The texts name types in Go's terms and are compared in full. A bad start time in a child fails
  // the whole report, not just that child. 1e400 is a valid JSON number but lies beyond the
  // largest double, about 1.8e308. For the extra information an index is given only when an
  // element of a list is at fault; a wrong value in place of the list, such as 2.5, is reported
  // without one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runningSince":true})", "Unknown Type: bool"},
      {R"({"runningSince":[]})", "Unknown Type: []interface {}"},
      {R"({"runningSince":{}})", "Unknown Type: map[string]interface {}"},
      {R"({"children":[{"runningSince":false}]})", "Unknown Type: bool"},
      {R"({"runningSince":1e400})", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"AdditionalInfo":["a",1]})", "Should be a string or an array of strings, got float64, 1 at index 1"},
      {R"({"AdditionalInfo":["a",null]})", "Should be a string or an array of strings, got <nil>, <nil> at index 1"},
      {R"({"AdditionalInfo":[["x"]]})", "Should be a string or an array of strings, got []interface {}, [x] at index 0"},
      {R"({"AdditionalInfo":2.5})", "Should be a string or an array of strings, got float64, 2.5"},
      {R"({"AdditionalInfo":true})", "Should be a string or an array of strings, got bool, true"},
      {R"({"AdditionalInfo":{"k":[1,"x"]}})", "Should be a string or an array of strings, got map[string]interface {}, map[k:[1 x]]"},
      {R"({"status":1})", "json: cannot unmarshal number into Go struct field ServiceHealth.status of type string"},
      {R"([{"status":"Healthy"}])", "json: cannot unmarshal array into Go value of type health.ServiceHealth"},
      {"42", "json: cannot unmarshal number into Go value of type health.ServiceHealth"},
  };
  for (const auto& [in, text] : cases) {
    ServiceHealth report;
    base::Error err = ReadServiceHealth(in, report);
    // The error is dereferenced on the next line, so a missing one has to stop the test here.
    ASSERT_NE(err, nullptr) << in;
    EXPECT_EQ(err->Error(), text) << in;
  }
}

TEST(HealthReport, ExtraInformationKeepsTheTextsBeforeABadElement) {
  // Starts with an old text to show that reading replaces the list instead of adding to it.
  DynString d{"old"};
  base::Error err = ReadDynString(base::JsonRaw(R"(["a","b",3,"c"])"), d);
  ASSERT_NE(err, nullptr);
  // The 3 at index 2 stops the reading: "a" and "b" are already stored, "c" is never reached, and
  // "old" is gone.
  EXPECT_EQ(d, (DynString{"a", "b"}));
}

TEST(HealthReport, OneJsonValueWithWhiteSpaceAroundIt) {
  // Only the syntax is judged here, so "[1,2]" passes although an array cannot be read as a
  // report; that failure comes from ReadServiceHealth. Empty output, white space alone, two values
  // in a row and a value cut short are all refused.
  const std::pair<const char*, bool> cases[] = {
      {"{}", true}, {" {\"a\":1}\n", true}, {"[1,2]", true}, {"null", true},
      {"", false},  {"\n", false},          {"{} {}", false}, {"{\"a\":", false}, {"Healthy", false},
  };
  for (const auto& [out, valid] : cases) EXPECT_EQ(IsOneJsonValue(out), valid) << out;
}

TEST(HealthReport, LogFormNamesFieldsAndPrintsTheStartTimeAsText) {
  ServiceHealth report;
  // The line break inside the literal is plain white space between two members and does not reach
  // the fields.
  ASSERT_EQ(ReadServiceHealth(R"({"serviceName":"db","type":"svc","status":"Healthy","runningSince":1700000000,
      "children":[{"serviceName":"c","runningSince":"boot"}],"additionalInfo":["x","y"]})", report), nullptr);
  // Texts appear without quotes and list elements are parted by a space. Unlike in the JSON form,
  // empty children and extra information are shown, as []. The start time prints as bare text
  // whether it was read as a number or as a string.
  EXPECT_EQ(base::Sprintf("%+v", report),
            "{ServiceName:db Type:svc Status:Healthy RunningSince:1700000000 "
            "Children:[{ServiceName:c Type: Status: RunningSince:boot Children:[] AdditionalInfo:[]}] AdditionalInfo:[x y]}");
  // A start time with neither a number nor a text, which the JSON form writes as null.
  EXPECT_EQ(StrOrEpochTime{}.String(), "<nil>");
}

TEST(HealthReport, MergedReportText) {
  ServiceHealth a;
  a.ServiceName = "a";
  a.Status = "Healthy";
  // One report sets the number and the other the text, so both written forms of the start time
  // appear in the merged answer.
  a.RunningSince.epoch = 7;
  ServiceHealth b;
  b.ServiceName = "b";
  b.Type = "group";
  b.Status = "Not Healthy";
  b.RunningSince.str = "2024-01-02";
  // emplace_back returns the new child, so only its name is set. Its other fields show the
  // defaults: empty type and status, a null start time, and no keys for children or extra
  // information.
  b.Children.emplace_back().ServiceName = "b1";
  b.AdditionalInfo = {"disk & net"};
  RunHealthResp merged;
  // The reports are copied in as they are now, so later changes to a or b would not show in the
  // answer. They are written in this order.
  merged.ServiceHealth = {a, b};
  // Set by hand, as AddFinalHealthStatus is not called in this test; the ranking has its own test
  // below.
  merged.Health = "Unhealthy";
  base::Result<std::string> text = WriteHealthReport(merged);
  // The value may only be taken from a result that holds one, so a failed write ends the test
  // here.
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"serviceHealth":[{"serviceName":"a","type":"","status":"Healthy","runningSince":7},)"
            R"({"serviceName":"b","type":"group","status":"Not Healthy","runningSince":"2024-01-02",)"
            R"("children":[{"serviceName":"b1","type":"","status":"","runningSince":null}],)"
            R"("AdditionalInfo":["disk \u0026 net"]}],"health":"Unhealthy"})");
}

// Words arriving in acceptance order, and the overall word they leave.
TEST(HealthRanking, HighestRankWinsFirstOfEqualRankStays) {
  // "Not Healthy" is stored as "Unhealthy", and a following "UnHealthy" has the same rank and does
  // not replace it. Words outside the table neither raise nor reset the overall word: "OK" before
  // and after "Healthy" leaves "Healthy". If no word is in the table the overall word stays empty,
  // which is the case in which the query reports failure.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"Healthy", "Partially Healthy"}, "Partially Healthy"},
      {{"Partially Healthy", "Healthy"}, "Partially Healthy"},
      {{"Healthy", "Partially Healthy", "Not Healthy"}, "Unhealthy"},
      {{"Healthy", "not healthy"}, "Healthy"},  // not in the table: letter case counts there
      {{"UnHealthy", "Unhealthy"}, "UnHealthy"},
      {{"Unhealthy", "UnHealthy"}, "Unhealthy"},
      {{"Not Healthy", "UnHealthy"}, "Unhealthy"},
      {{"healthy", "OK", ""}, ""},
      {{"OK", "Healthy", "OK"}, "Healthy"},
  };
  for (const auto& [words, want] : cases) {
    RunHealthResp merged;
    // The words go one at a time into the same merged report, since the result depends on the word
    // already held there. Only the status matters for the ranking, so the other fields stay unset.
    for (const std::string& w : words) AddFinalHealthStatus(merged, ServiceHealth{.Status = w});
    EXPECT_EQ(merged.Health, want) << base::Sprint(words);
  }
}

}  // namespace
}  // namespace health
