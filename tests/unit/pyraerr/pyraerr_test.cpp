// Catalogue errors: texts, REST details, statuses and the catalogue itself.
#include <set>

#include <gtest/gtest.h>

#include "pyraerr/pyraerr.hpp"

namespace {

using pyraerr::New;

// Position in the catalogue is part of what is checked, not just content: a row inserted or
// dropped in the middle shifts the later ones and breaks the spot checks even if every text is
// still right.
TEST(Catalogue, HasTheFixedRowsInOrder) {
  const auto& rows = pyraerr::ErrorCatalogue();
  // Fatal on purpose, since the spot checks below index up to 104 without a bounds check of their
  // own.
  ASSERT_EQ(rows.size(), 105u);
  std::set<std::string_view> codes;
  // A set drops repeats, so two rows sharing a code would leave fewer than 105 entries here.
  for (const auto& r : rows) codes.insert(r.code);
  EXPECT_EQ(codes.size(), 105u) << "codes are unique";

  struct Row {
    std::size_t index;
    std::string_view code, message;
  };
  // The samples include both ends, 0 and 104, so a shift anywhere between them shows up in at
  // least the last one.
  const Row spot[] = {
      {0, "ErrAccessDenied", "Access denied"},
      {7, "ErrClAccountInUse", "Unable to perform the operation because the cloud account is already in use."},
      {19, "ErrConatactingCollectorService", "An error occured while contacting the collector service"},
      {37, "ErrInternalError", "An internal error occurred"},
      {69, "ErrUndefined", "An unknown error occurred"},
      {79, "ErrUnsupportedAgentCapability", "Failed"},
      {81, "ErrUplAgentIncorrectJobData", "Unable to find the volume mount path because of incorrect data"},
      {104, "ErrDashAgentFailedToFetchHealth", "Error while fetching service health"},
  };
  for (const auto& s : spot) {
    EXPECT_EQ(rows[s.index].code, s.code);
    EXPECT_EQ(rows[s.index].message, s.message);
    // The lookup by code yields an optional. An empty one never equals a text, so a code the
    // lookup misses fails here too.
    EXPECT_EQ(pyraerr::CatalogueMessage(s.code), s.message);
  }
}

// These codes do have an HTTP status, as the status table below shows, but no catalogue text. The
// REST error then falls back to a general message instead of failing or leaving it empty.
TEST(Catalogue, StatusOnlyCodesHaveNoRow) {
  for (const auto& code : {pyraerr::ErrObjectCorrupted, pyraerr::ErrS3ConnectionFailed, pyraerr::ErrTokenInvalidOrExpired}) {
    EXPECT_FALSE(pyraerr::CatalogueMessage(code).has_value()) << code;
    pyraerr::RestErrorT rest;
    New(code, "m")->PopulateRestError(rest);
    EXPECT_EQ(rest.Message, "Unknown internal error occurred") << code;
  }
}

TEST(GetHTTPError, StatusPerCode) {
  // Unknown and empty codes fall to 500, the same status ErrInternalError has. Similar names can
  // differ: ErrTokenInvalidOrExpired gives 401, while ErrTokenExpired gives 500.
  const std::pair<std::string, int> cases[] = {
      {"ErrInputError", 400},       {"ErrInvalidInput", 400},          {"ErrInvalidInputFormat", 400},
      {"ErrInvalidRoleType", 400},  {"ErrMarshallingFailed", 400},     {"ErrUnmarshallingFailed", 400},
      {"ErrAccessDenied", 401},     {"ErrTokenInvalidOrExpired", 401}, {"ErrInvalidDN", 403},
      {"ErrInvalidUser", 403},      {"ErrDBAccessFailed", 429},        {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429}, {"ErrObjectCorrupted", 503},     {"ErrInternalError", 500},
      {"ErrTokenExpired", 500},     {"NoSuchCode", 500},               {"", 500},
      {"errinputerror", 500},  // exact names only
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(pyraerr::GetHTTPError(code), status) << code;
}

// The detail is the message, then a comma and a space, then the cause texts run together with
// nothing between them, so A and B give "went wrong, AB". The separator depends on the joined text
// and not on the number of causes: two empty causes add nothing, and a null cause is skipped.
// String() puts the code and a colon in front.
TEST(ErrorT, TextsWithAndWithoutCauses) {
  struct Case {
    std::vector<base::Error> causes;
    std::string string, detail;
  };
  const Case cases[] = {
      {{}, "ErrInternalError: went wrong", "went wrong"},
      {{base::NewError("A")}, "ErrInternalError: went wrong, A", "went wrong, A"},
      {{base::NewError("A"), base::NewError("B")}, "ErrInternalError: went wrong, AB", "went wrong, AB"},
      {{base::NewError(""), base::NewError("")}, "ErrInternalError: went wrong", "went wrong"},
      {{nullptr, base::NewError("B")}, "ErrInternalError: went wrong, B", "went wrong, B"},
  };
  for (const auto& c : cases) {
    auto err = New(pyraerr::ErrInternalError, "went wrong", c.causes);
    EXPECT_EQ(err->String(), c.string);
    // Seen through the general error type, the text must stay the same as String(), code included.
    base::Error plain = err;
    EXPECT_EQ(plain->Error(), c.string);
    pyraerr::RestErrorT rest;
    err->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, "ErrInternalError");
    // The REST message comes from the catalogue row; the text given to New appears only in the
    // detail.
    EXPECT_EQ(rest.Message, "An internal error occurred");
    EXPECT_EQ(rest.Detail, c.detail);
  }
}

// Nothing trims the message before the causes are joined on, hence the space before the comma in
// the expected detail.
TEST(ErrorT, DetailKeepsTheMessageTrailingSpace) {
  auto err = New(pyraerr::ErrContactingAgentFailed, "Error while contacting migration agent via Rpc call ",
                 {base::NewError("T")});
  pyraerr::RestErrorT rest;
  err->PopulateRestError(rest);
  EXPECT_EQ(rest.Message, "An error occurred when contacting the agent");
  EXPECT_EQ(rest.Detail, "Error while contacting migration agent via Rpc call , T");
}

TEST(ErrorT, AppendMessageMakesANewErrorAndKeepsTheReceiver) {
  auto cause = base::NewError("C");
  auto err = New(pyraerr::ErrNoRunningJobs, "M", {cause});
  // The new text is formatted first and goes in front of the old message, joined by " <-> ". Code
  // and causes carry over.
  auto appended = err->AppendMessage("job %d missing", 5);
  EXPECT_EQ(appended->Message(), "job 5 missing <-> M");
  EXPECT_EQ(appended->Code(), pyraerr::ErrNoRunningJobs);
  ASSERT_EQ(appended->OrigErrs().size(), 1u);
  EXPECT_EQ(appended->OrigErrs()[0], cause);
  EXPECT_EQ(err->Message(), "M");
  EXPECT_EQ(appended->String(), "ErrNoRunningJobs: job 5 missing <-> M, C");
}

TEST(ErrorT, FormatsAsItsTextAndTypeName) {
  auto err = New(pyraerr::ErrInternalError, "x");
  EXPECT_EQ(base::Sprintf("%v|%s|%T", err, err, err), "ErrInternalError: x|ErrInternalError: x|*pyraerr.ErrorT");
  // An empty error must print as nil rather than be dereferenced.
  EXPECT_EQ(base::Sprintf("%v", pyraerr::Error{}), "<nil>");
}

TEST(RestBody, ExactJson) {
  struct Case {
    pyraerr::Error err;
    std::string body;
  };
  const Case cases[] = {
      {New(pyraerr::ErrUplAgentIncorrectJobData, "Incorrect job data"),
       R"({"error":{"code":"ErrUplAgentIncorrectJobData","message":"Unable to find the volume mount path because of incorrect data","detail":"Incorrect job data"}})"},
      {New(pyraerr::ErrInternalError, "a<b>&c", {base::NewError("\"q\"")}),
       R"({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":"a\u003cb\u003e\u0026c, \"q\""}})"},
      {New("", "m"), R"({"error":{"code":"","message":"Unknown internal error occurred","detail":"m"}})"},
      {New(pyraerr::ErrObjectCorrupted, "m"),
       R"({"error":{"code":"ErrObjectCorrupted","message":"Unknown internal error occurred","detail":"m"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyraerr::ConvertToRestApiResponseFormat(c.err), c.body);
    // The reply body is the same JSON with one newline at its end.
    EXPECT_EQ(pyraerr::ErrorReplyBody(c.err), c.body + "\n");
  }
}

}  // namespace
