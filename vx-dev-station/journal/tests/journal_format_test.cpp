// The listing formats on a small fixed set: alignment, CSV quoting, JSON lines, and bytes
// that are not UTF-8.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "csv_records.hpp"
#include "vx/journal/format.hpp"

namespace vx::journal {
namespace {

// Three operations: a success with all its details, a failure with awkward text, and one still
// running with most fields unset. The tests pick them by position and compare whole outputs, so a
// changed value or order here changes the expected texts below.
std::vector<Operation> fixed_set() {
  Operation provisioned;
  provisioned.id = 1;
  provisioned.started_at = "2024-05-01T08:00:00.000Z";
  provisioned.ended_at = "2024-05-01T08:00:01.234Z";
  provisioned.station_id = "station-7";
  provisioned.flow = Flow::Provision;
  // The quotes and the comma make CSV quote this field and double its quotes.
  provisioned.reader = "Reader \"A\", PICC";
  provisioned.chip_uid = "04a1b2c3d4e5f6";
  provisioned.card_uid = "aabbccdd";
  provisioned.source = "FESN1-SPID1";
  provisioned.source_path = "/data/containers/FESN1-SPID1";
  provisioned.spid = "SPID1";
  provisioned.fesn = "FESN1";
  provisioned.result = Result::Success;
  provisioned.duration_ms = 1234;
  provisioned.audit_json = R"({"trace":["00a4"]})";
  // In the order the detail view prints them: key profile, then the KCVs for ENC, MAC and DEK.
  provisioned.keys = {"A73C line keys", "504A77", "unknown", "1B2C3D"};

  // A copy, so the times, UIDs, audit record and keys carry over; only what is set below differs.
  Operation failed = provisioned;
  failed.id = 12;
  failed.flow = Flow::Production;
  // Holds a letter of two bytes but one code point, which shows whether padding counts characters
  // or bytes.
  failed.source = "Großhandel-7";
  failed.result = Result::Failed;
  failed.failed_at = "STORE DATA";
  // A quote, a comma and a CRLF in one value: CSV must keep them all inside a quoted field, while
  // the detail view must stay on one line.
  failed.error = "card said \"no\", twice\r\nthen left";
  // Differs on purpose from the 1.234 s between the copied times, so an output showing 65.002 s
  // took it from this field and did not subtract the times.
  failed.duration_ms = 65002;

  Operation running;
  running.id = 103;
  running.started_at = "2024-05-02T09:30:00.500Z";
  running.station_id = "station-7";
  running.flow = Flow::ServerDriven;
  running.chip_uid = "04ffffffffffff";
  // The hex escape ends at the "n", which is no hex digit; a letter from a to f in its place would
  // be read as part of the escape.
  running.source = "bad\xffname / CID-9";
  running.result = Result::Started;
  // The first two bytes of a three-byte sequence: together they must give one replacement, not
  // two.
  running.error = "\xe2\x82";
  return {provisioned, failed, running};
}

TEST(JournalFormat, TableAlignsColumnsByCharacter) {
  const auto table = format_operations(fixed_set(), "table");
  ASSERT_TRUE(table) << table.error();
  // The running row's source sets that column's width: 16 code points in 18 bytes. The source
  // above it has 12 code points in 13 bytes, so it gets 4 blanks and then the gap of two; padding
  // by bytes would put the rows out of line. ID and DURATION are aligned right, and unset values
  // show as a dash.
  EXPECT_EQ(*table,
            " ID  STARTED                   FLOW           CHIP UID        FESN   SOURCE            RESULT   "
            "FAILED AT   DURATION\n"
            "  1  2024-05-01T08:00:00.000Z  provision      04a1b2c3d4e5f6  FESN1  FESN1-SPID1       success  "
            "-            1.234 s\n"
            " 12  2024-05-01T08:00:00.000Z  production     04a1b2c3d4e5f6  FESN1  Großhandel-7      failed   "
            "STORE DATA  65.002 s\n"
            "103  2024-05-02T09:30:00.500Z  server-driven  04ffffffffffff  -      bad\uFFFDname / CID-9  started  "
            "-                  -\n");
}

TEST(JournalFormat, CsvQuotesWhatNeedsIt) {
  const auto csv = format_operations(fixed_set(), "csv");
  ASSERT_TRUE(csv) << csv.error();
  // Checks the raw text, because csv_records() below undoes the quoting: quotes are doubled and
  // the line break stays inside the field.
  EXPECT_NE(csv->find(R"("card said ""no"", twice)"
                      "\r\n"
                      R"(then left")"),
            std::string::npos);
  const auto records = csv_records(*csv);
  // The header and three operations. The CRLF inside the error must not split its record, and
  // records[n] is operation n counted from 1.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"id", "started_at", "ended_at", "station_id", "flow", "reader",
                                                  "chip_uid", "card_uid", "source", "source_path", "spid", "fesn",
                                                  "result", "failed_at", "error", "duration_ms"}));
  EXPECT_EQ(records[2],
            (std::vector<std::string>{"12", "2024-05-01T08:00:00.000Z", "2024-05-01T08:00:01.234Z", "station-7",
                                      "production", "Reader \"A\", PICC", "04a1b2c3d4e5f6", "aabbccdd", "Großhandel-7",
                                      "/data/containers/FESN1-SPID1", "SPID1", "FESN1", "failed", "STORE DATA",
                                      "card said \"no\", twice\r\nthen left", "65002"}));
  // Unset values, the duration among them, are empty fields and not dashes as in the table.
  EXPECT_EQ(records[3], (std::vector<std::string>{"103", "2024-05-02T09:30:00.500Z", "", "station-7", "server-driven",
                                                  "", "04ffffffffffff", "", "bad\uFFFDname / CID-9", "", "", "",
                                                  "started", "", "\uFFFD", ""}));
}

TEST(JournalFormat, JsonLinesLeaveTheAuditForShow) {
  const auto jsonl = format_operations(fixed_set(), "jsonl");
  ASSERT_TRUE(jsonl) << jsonl.error();
  std::vector<nlohmann::json> lines;
  std::size_t begin = 0;
  // Each pass takes the text up to the next newline, and begin then moves past it.
  for (std::size_t end; (end = jsonl->find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(nlohmann::json::parse(jsonl->substr(begin, end - begin)));  // throws on bad UTF-8
  }
  // Holds only if the text ends in a newline; a last line without one would be left over and never
  // parsed.
  EXPECT_EQ(begin, jsonl->size());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["flow"], "provision");
  EXPECT_EQ(lines[0]["reader"], "Reader \"A\", PICC");
  EXPECT_EQ(lines[0]["duration_ms"], 1234);
  // The operation does have an audit record; the listing leaves it out, and
  // format_operation_json() carries it instead.
  EXPECT_FALSE(lines[0].contains("audit"));
  EXPECT_EQ(lines[1]["error"], "card said \"no\", twice\r\nthen left");
  EXPECT_EQ(lines[2]["ended_at"], nullptr);
  EXPECT_EQ(lines[2]["duration_ms"], nullptr);
  EXPECT_EQ(lines[2]["source"], "bad\uFFFDname / CID-9");

  const auto bad = format_operations(fixed_set(), "xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown journal format 'xml' (table, csv or jsonl)");
}

TEST(JournalFormat, EachIllFormedSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string printed;
  };
  // One replacement stands for the longest prefix that could still have become a character. The
  // cut F0 9F 94 is such a prefix and gives one. C0 cannot lead a sequence and AF cannot either,
  // so the overlong slash gives two. In the surrogate, A0 is out of range after ED, so ED counts
  // alone and the two bytes after it count one each, which makes three.
  const Case cases[] = {
      {"valid", "F\xc3\xa4ll \xe2\x82\xac \xf0\x9f\x94\x91", "F\xc3\xa4ll \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"stray continuation", "a\x80z", "a\uFFFDz"},
      {"invalid byte", "a\xffz", "a\uFFFDz"},
      {"cut 3-byte sequence", "a\xe2\x82", "a\uFFFD"},
      {"cut 4-byte sequence then ASCII", "\xf0\x9f\x94z", "\uFFFDz"},
      {"overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op;
    op.error = c.bytes;
    const auto jsonl = format_operations({op}, "jsonl");
    ASSERT_TRUE(jsonl);
    // With one operation the output is a single JSON line, so it can be parsed whole; the final
    // newline is only white space to the parser.
    EXPECT_EQ(nlohmann::json::parse(*jsonl)["error"], c.printed);
  }
}

TEST(JournalFormat, ShowPrintsEveryFieldAndTheAuditRecord) {
  const auto operations = fixed_set();
  const std::string detail = format_operation_detail(operations[1]);
  // The CRLF in the error comes out as two spaces, one for each character, which keeps the value
  // on its line. The fixture never sets container_written, hence "nothing was written". The audit
  // record is stored compact and printed with an indent of two.
  EXPECT_EQ(detail,
            "Operation 12\n"
            "  started      2024-05-01T08:00:00.000Z\n"
            "  ended        2024-05-01T08:00:01.234Z\n"
            "  duration     65.002 s\n"
            "  station      station-7\n"
            "  flow         production\n"
            "  result       failed\n"
            "  failed at    STORE DATA\n"
            "  error        card said \"no\", twice  then left\n"
            "  reader       Reader \"A\", PICC\n"
            "  chip UID     04a1b2c3d4e5f6\n"
            "  card UID     aabbccdd\n"
            "  source       Großhandel-7\n"
            "  source path  /data/containers/FESN1-SPID1\n"
            "  written      no, nothing was written\n"
            "  SPID         SPID1\n"
            "  FESN         FESN1\n"
            "  key profile  A73C line keys\n"
            "  KCV ENC      504A77\n"
            "  KCV MAC      unknown\n"
            "  KCV DEK      1B2C3D\n"
            "Audit record:\n"
            "{\n"
            "  \"trace\": [\n"
            "    \"00a4\"\n"
            "  ]\n"
            "}\n");
  EXPECT_NE(format_operation_detail(operations[2]).find("Audit record: none\n"), std::string::npos);

  struct Case {
    std::string audit_json;
    nlohmann::json audit;
  };
  // Valid JSON is embedded as a value, not as a quoted string. Text that does not parse is kept as
  // a string with its bad bytes replaced, and an empty record becomes null. The nested braces of
  // the first case build the object {"trace": ["00a4"]}.
  const Case cases[] = {
      {R"({"trace":["00a4"]})", {{"trace", {"00a4"}}}},
      {"not json \xff", "not json \uFFFD"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audit_json);
    Operation op = operations[0];
    op.audit_json = c.audit_json;
    const auto line = format_operation_json(op);
    // The record comes without a newline, not even at its end, so a caller printing several has to
    // add them.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["audit"], c.audit);
    EXPECT_EQ(record["id"], 1);
  }
}

}  // namespace
}  // namespace vx::journal
