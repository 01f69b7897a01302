/*
 * Exercises the parser from bytes to values: scpi_message_end finds where a message stops,
 * ScpiTree::parse turns a line into units with ids and parameters, and scpi_number, scpi_numeric,
 * scpi_bool and scpi_word read parameter text. Header tests share one small tree and mostly
 * compare the units as a string of ids. The last tests cover the way back, with the formatting of
 * numbers and blocks and the queue that holds errors until they are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/scpi/scpi.h"

namespace {

// The tables spell these values as digits, from kNull as 0 to kConfQuery as 9, so a new id has to
// go at the end.
enum Id { kNull, kNullValue, kRange, kRangeAuto, kMeas, kIdn, kErr, kKey, kConf, kConfQuery };

// The two flags say whether a header has a set form and a query form. Bracketed nodes may be left
// out and the capitals are the short form, so CAP:NULL and SENSe:CAPacitance:NULL:STATe are both
// kNull.
ScpiTree sample_tree() {
  ScpiTree t;
  t.add("[SENSe:]CAPacitance:NULL[:STATe]", kNull, true, true);
  t.add("[SENSe:]CAPacitance:NULL:VALue", kNullValue, true, true);
  t.add("[SENSe:]CAPacitance:RANGe", kRange, true, true);
  t.add("[SENSe:]CAPacitance:RANGe:AUTO", kRangeAuto, true, true);
  t.add("MEASure[:CAPacitance]", kMeas, false, true);
  t.add("*IDN", kIdn, false, true);
  t.add("SYSTem:ERRor[:NEXT]", kErr, false, true);
  t.add("SYSTem:KEY", kKey, true, true);
  // One header, its set and query forms in two commands.
  t.add("CONFigure[:CAPacitance]", kConf, true, false);
  t.add("CONFigure", kConfQuery, false, true);
  return t;
}

// Units are joined by blanks, with ? after a query: "0 3?" is kNull set, then kRangeAuto asked. A
// line without units gives an empty string.
std::string ids(const ScpiLine& l) {
  std::string out;
  for (const ScpiUnit& u : l.units) {
    if (!out.empty()) out += ' ';
    out += std::to_string(u.id) + (u.query ? "?" : "");
  }
  return out;
}

}  // namespace

TEST(ScpiHeaders, LongShortOptionalAndCaseAllMatch) {
  struct Case {
    const char* line;
    const char* ids;
  };
  // SYST:ERR? after SYST:ERR:NEXT? has no leading colon, yet it is found from the root though the
  // path stands lower. An empty unit, as after the semicolon behind *IDN?, is skipped without an
  // error.
  const Case cases[] = {
      {"SENSe:CAPacitance:NULL:STATe ON", "0"},
      {"sens:cap:null on", "0"},
      {"CAP:NULL ON", "0"},
      {"CAPACITANCE:NULL:STAT?", "0?"},
      {":SENS:CAP:NULL:VAL 1e-12", "1"},
      {"Cap:Rang:Auto?", "3?"},
      {"MEAS?", "4?"},
      {"meas:capacitance? 100n", "4?"},
      {"*idn?", "5?"},
      {"SYST:ERR:NEXT?;SYST:ERR?", "6? 6?"},
      {"", ""},
      {"  *IDN?  ;  ", "5?"},
      {"CONF?;CONF AUTO;CONF:CAP 1e-9", "9? 8 8"},
  };
  ScpiTree t = sample_tree();
  for (const Case& c : cases) {
    ScpiLine l = t.parse(c.line);
    EXPECT_EQ(l.error, kScpiNoError) << c.line;
    EXPECT_EQ(ids(l), c.ids) << c.line;
  }
}

TEST(ScpiHeaders, CompoundUnitsContinueBelowThePreviousPath) {
  ScpiTree t = sample_tree();
  // RANG:AUTO after CAP:NULL... is read below CAPacitance; a leading colon
  // goes back to the root.
  ScpiLine l = t.parse("SENS:CAP:NULL ON;RANG:AUTO OFF;:SYST:ERR?;*IDN?;KEY End");
  EXPECT_EQ(l.error, kScpiNoError);
  // KEY is read below SYSTem, the path that :SYST:ERR? left; the *IDN? between them does not move
  // it.
  EXPECT_EQ(ids(l), "0 3 6? 5? 7");
}

TEST(ScpiHeaders, FaultsStopTheLineAndKeepWhatCameBefore) {
  struct Case {
    const char* line;
    int error;
    const char* ids_before;
  };
  // In #15ab;cd the 1 announces one length digit and the 5 announces five bytes, so the semicolon
  // belongs to the block. A numeric suffix is judged on a known node, so CAP2 is out of range
  // while BOGUS1 is simply undefined.
  const Case cases[] = {
      {"CAP:NULL ON;CAP:NUL ON", kScpiUndefinedHeader, "0"},  // neither form
      {"CAPA:NULL ON", kScpiUndefinedHeader, ""},             // between short and long
      {"MEAS", kScpiUndefinedHeader, ""},                     // a query only
      {"*IDN", kScpiUndefinedHeader, ""},
      {"BOGUS?;*IDN?", kScpiUndefinedHeader, ""},
      {"CAP::NULL ON", kScpiSyntaxError, ""},
      {"CAP:NULL\x01 ON", kScpiSyntaxError, ""},
      {"*IDN?;SYST:KEY \"End", kScpiSyntaxError, "5?"},      // string left open
      {"CAP:NULL:VAL 1,,2", kScpiSyntaxError, ""},
      {"*IDN?;CAP:NULL:VAL #15ab;cd", kScpiBlockNotAllowed, "5?"},
      {"CAP:NULL:VAL #0anything", kScpiBlockNotAllowed, ""},
      {"CAP2:NULL ON", kScpiHeaderSuffixOutOfRange, ""},
      {"BOGUS1:NULL ON", kScpiUndefinedHeader, ""},
  };
  ScpiTree t = sample_tree();
  for (const Case& c : cases) {
    ScpiLine l = t.parse(c.line);
    EXPECT_EQ(l.error, c.error) << c.line;
    EXPECT_EQ(ids(l), c.ids_before) << c.line;
  }
}

TEST(ScpiHeaders, TheNumericSuffixOneIsTheNodeItself) {
  ScpiTree t = sample_tree();
  ScpiLine l = t.parse("SENS1:CAP1:NULL1:STAT1 ON;:sense1:capacitance:range:auto?;:SYST:ERR1?");
  EXPECT_EQ(l.error, kScpiNoError);
  EXPECT_EQ(ids(l), "0 3? 6?");
}

TEST(ScpiHeaders, AnErrorSaysWhereItWasFound) {
  struct Case {
    const char* line;
    std::string error;
  };
  // For a bad header or a block the detail is the header as sent, with its ? but without
  // parameters. In #13a"b the quote is one of the block's three bytes, so the fault is the block
  // and not an unterminated string.
  const Case cases[] = {
      {"ABCD", "-113,\"Undefined header;ABCD\""},
      {"*IDN?;BOGUS? 1", "-113,\"Undefined header;BOGUS?\""},
      {"CAP::NULL ON", "-102,\"Syntax error;CAP::NULL\""},
      {"SYST:KEY \"End", "-102,\"Syntax error;unterminated string\""},
      {"SYST:KEY #13a\"b", "-168,\"Block data not allowed;SYST:KEY\""},
  };
  ScpiTree t = sample_tree();
  for (const Case& c : cases) {
    ScpiLine l = t.parse(c.line);
    EXPECT_EQ(scpi_error_string(l.error, l.detail), c.error) << c.line;
  }
  // A quote in the detail is doubled, as inside any string response.
  EXPECT_EQ(scpi_error_string(kScpiUndefinedHeader, "A\"B"), "-113,\"Undefined header;A\"\"B\"");
  // Only printable ASCII goes back in a response.
  EXPECT_EQ(scpi_error_string(kScpiUndefinedHeader, "A\x01\xB9"), "-113,\"Undefined header;A ?\"");
}

TEST(ScpiFraming, ALineFeedInsideAStringOrABlockIsData) {
  const auto npos = std::string_view::npos;
  struct Case {
    std::string buf;
    std::size_t end;
  };
  // The result is the offset of the line feed that ends the message, or npos while more bytes are
  // needed. In "X #15ab\ncd\nY\n" the block's data takes offsets 5 to 9, its line feed at 7
  // included, so the end is at 10.
  const Case cases[] = {
      {"*IDN?\n*RST\n", 5},
      {"*IDN?", npos},
      {"SYST:KEY \"a\nb\"\n", 14},
      {"SYST:KEY 'it''s\n'\n", 17},
      {"SYST:KEY \"a\nb", npos},            // the string is still open
      {"X #15ab\ncd\nY\n", 10},
      {"X #15ab\nc", npos},                  // the block's bytes not all here
      {"X #1", npos},                         // nor its length
      {"X #15ab\ncd", npos},                  // whole, but no end after it
      {"X #0ab\n", 6},                       // indefinite: the line feed ends it
      {"X #H1F\n", 6},                       // a hexadecimal number, not a block
  };
  for (const Case& c : cases) EXPECT_EQ(scpi_message_end(c.buf), c.end) << c.buf;
}

TEST(ScpiHeaders, ParametersAreSplitOutsideStrings) {
  ScpiTree t = sample_tree();
  ScpiLine l = t.parse("SYST:KEY \"a;b,c\" , 'x''y';*IDN?");
  ASSERT_EQ(l.error, kScpiNoError);
  ASSERT_EQ(l.units.size(), 2u);
  ASSERT_EQ(l.units[0].params.size(), 2u);
  // Parameters keep their quotes, doubled ones too, while the blanks around the comma go.
  EXPECT_EQ(l.units[0].params[0], "\"a;b,c\"");
  EXPECT_EQ(l.units[0].params[1], "'x''y'");
}

TEST(ScpiNumbers, DecimalNonDecimalAndSuffixes) {
  struct Case {
    const char* text;
    double value;
  };
  // A suffix multiplies on top of the exponent: 2 E3 nF is 2 * 1000 * 1e-9 = 2e-6. M is milli
  // here, so 2mf is 2e-3. #q17 is octal, 1 * 8 + 7 = 15.
  const Case cases[] = {
      {"1", 1},          {"-2.5", -2.5},     {"+.5", 0.5},      {"1.5E-9", 1.5e-9},
      {"100n", 100e-9},  {"100 NF", 100e-9}, {"4.7uF", 4.7e-6}, {"22p", 22e-12},
      {"2mf", 2e-3},     {"3F", 3},          {"#H4F00", 0x4F00}, {"#q17", 15},
      {"#B101", 5},      {"  7  ", 7},       {"1.5 E-9", 1.5e-9}, {"1.5E -9", 1.5e-9},
      {"1.5 e +3", 1.5e3}, {"2 E3 nF", 2e-6},
  };
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(scpi_number(c.text, &v), kScpiNoError) << c.text;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
  struct Bad {
    const char* text;
    int error;
  };
  // Text that does not begin as a number, such as AUTO, nan or nothing, has the wrong type; text
  // that begins as one and breaks off, such as 1e or a lone minus, is a syntax error.
  const Bad bad[] = {
      {"AUTO", kScpiDataTypeError}, {"", kScpiDataTypeError}, {"1e", kScpiSyntaxError},
      {"1.2.3", kScpiSyntaxError},  {"5X", kScpiInvalidSuffix}, {"5 PP", kScpiInvalidSuffix},
      {"5 V", kScpiInvalidSuffix},  {"5 $", kScpiSyntaxError}, {"5 2", kScpiSyntaxError},
      {"#H", kScpiSyntaxError},     {"#HXYZ", kScpiSyntaxError}, {"1e999", kScpiDataOutOfRange},
      {"nan", kScpiDataTypeError},  {"-", kScpiSyntaxError},
  };
  for (const Bad& b : bad) {
    double v = 0;
    EXPECT_EQ(scpi_number(b.text, &v), b.error) << b.text;
  }
}

TEST(ScpiNumbers, ASuffixOnlyWhereTheParameterHasAUnit) {
  struct Case {
    const char* text;
    ScpiUnitKind unit;
    int error;
  };
  // The unit kind decides the outcome: 10 NF is refused where the parameter has no unit and
  // accepted for farads, and 10 NV is refused there because V is the wrong unit.
  const Case cases[] = {
      {"2000M", ScpiUnitKind::none, kScpiSuffixNotAllowed},
      {"10 NF", ScpiUnitKind::none, kScpiSuffixNotAllowed},
      {"11.5M", ScpiUnitKind::none, kScpiSuffixNotAllowed},
      {"1 E", ScpiUnitKind::none, kScpiSyntaxError},  // an exponent without digits
      {"2000", ScpiUnitKind::none, kScpiNoError},
      {"#H10", ScpiUnitKind::none, kScpiNoError},
      {"10 NF", ScpiUnitKind::farad, kScpiNoError},
      {"10 NV", ScpiUnitKind::farad, kScpiInvalidSuffix},
  };
  for (const Case& c : cases) {
    double v = -1;
    EXPECT_EQ(scpi_number(c.text, c.unit, &v), c.error) << c.text;
    if (c.error) {
      EXPECT_EQ(v, -1) << c.text << ": a refused number sets nothing";
    }
  }
  bool b = false;
  EXPECT_EQ(scpi_bool("1 UF", &b), kScpiSuffixNotAllowed);
}

TEST(ScpiNumbers, SettingsRoundCountsAndKnowTheirBounds) {
  // The fields are minimum, maximum, default, unit, and whether the value is rounded to a whole
  // number.
  const ScpiNumeric count{1, 1000000, 10, ScpiUnitKind::none, true};
  const ScpiNumeric factor{0.1, 1000, 11.48545, ScpiUnitKind::none, false};
  const ScpiNumeric limit{-1, 1, 0, ScpiUnitKind::farad, false};
  struct Case {
    const ScpiNumeric* rule;
    const char* text;
    int error;
    double value;
  };
  // Rounding comes before the range check: for count, 0.5 rounds to 0, which is below the minimum
  // of 1, and is refused. In the refused rows v keeps its starting 0.
  const Case cases[] = {
      {&count, "4.6", kScpiNoError, 5},        {&count, "4.4", kScpiNoError, 4},
      {&count, "MIN", kScpiNoError, 1},        {&count, "maximum", kScpiNoError, 1000000},
      {&count, "DEF", kScpiNoError, 10},       {&count, "0.4", kScpiDataOutOfRange, 0},
      {&count, "0.5", kScpiDataOutOfRange, 0},  // to even: 0
      {&count, "2000M", kScpiSuffixNotAllowed, 0},
      {&count, "MINI", kScpiDataTypeError, 0},
      {&factor, "11.5", kScpiNoError, 11.5},   {&factor, "DEF", kScpiNoError, 11.48545},
      {&factor, "1e6", kScpiDataOutOfRange, 0}, {&factor, "0.01", kScpiDataOutOfRange, 0},
      {&limit, "99n", kScpiNoError, 99e-9},    {&limit, "MIN", kScpiNoError, -1},
  };
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(scpi_numeric(c.text, *c.rule, &v), c.error) << c.text;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }

  // bound is true when MIN, MAX or DEF gave the value. No parameter at all is neither a bound nor
  // an error, which leaves the caller to answer with its own setting, so the return value and the
  // error must be read together.
  struct Query {
    std::vector<std::string> params;
    bool bound;
    int error;
    double value;
  };
  const Query queries[] = {
      {{}, false, kScpiNoError, 0},          {{"MIN"}, true, kScpiNoError, 1},
      {{"MAX"}, true, kScpiNoError, 1000000}, {{"def"}, true, kScpiNoError, 10},
      {{"5"}, false, kScpiIllegalParameterValue, 0},
      {{"MIN", "MAX"}, false, kScpiParameterNotAllowed, 0},
  };
  for (const Query& q : queries) {
    double v = 0;
    int err = 0;
    EXPECT_EQ(scpi_bound_query(q.params, count, &v, &err), q.bound);
    EXPECT_EQ(err, q.error);
    EXPECT_DOUBLE_EQ(v, q.value);
  }
}

TEST(ScpiNumbers, BooleansAndCharacterData) {
  bool b = false;
  // A number is rounded first and then 0 means off: 0.6 becomes 1 and is on, 0.4 becomes 0 and is
  // off.
  for (const char* on : {"ON", "on", "1", "2", "0.6"}) {
    EXPECT_EQ(scpi_bool(on, &b), kScpiNoError) << on;
    EXPECT_TRUE(b) << on;
  }
  for (const char* off : {"OFF", "Off", "0", "0.4"}) {
    EXPECT_EQ(scpi_bool(off, &b), kScpiNoError) << off;
    EXPECT_FALSE(b) << off;
  }
  EXPECT_EQ(scpi_bool("MAYBE", &b), kScpiIllegalParameterValue);
  // A word matches in its short form or its full form, in either case, and MINI between the two
  // does not.
  EXPECT_TRUE(scpi_word("min", "MINimum"));
  EXPECT_TRUE(scpi_word("MINIMUM", "MINimum"));
  EXPECT_FALSE(scpi_word("MINI", "MINimum"));
}

TEST(ScpiResponses, Nr3AndBlocks) {
  EXPECT_EQ(scpi_nr3(1.0004e-7), "+1.00040000E-07");
  EXPECT_EQ(scpi_nr3(-470e-12), "-4.70000000E-10");
  EXPECT_EQ(scpi_nr3(0), "+0.00000000E+00");
  // A result that is no number still has to travel as one, so SCPI reserves 9.91E37 for NaN and
  // 9.9E37 for infinity.
  EXPECT_EQ(scpi_nr3(NAN), "+9.91000000E+37");
  EXPECT_EQ(scpi_nr3(INFINITY), "+9.90000000E+37");
  // The digit after # counts the length digits: 3 bytes give #1 then 3, and 12345 bytes give #5
  // then 12345.
  EXPECT_EQ(scpi_block("abc"), "#13abc");
  EXPECT_EQ(scpi_block(std::string(12345, 'x')).substr(0, 7), "#512345");
  EXPECT_EQ(scpi_block(""), "#10");
}

TEST(ScpiErrorQueue, OldestFirstAndOverflowReplacesTheNewest) {
  ScpiErrorQueue q;
  EXPECT_EQ(q.next(), "0,\"No error\"");
  q.push(kScpiUndefinedHeader);
  q.push(kScpiSyntaxError);
  EXPECT_EQ(q.next(), "-113,\"Undefined header\"");
  EXPECT_EQ(q.next(), "-102,\"Syntax error\"");
  EXPECT_EQ(q.next(), "0,\"No error\"");

  // Five pushes more than fit. The last place turns into -350, so kCapacity - 1 entries of -109
  // come out before it and the surplus leaves no other trace.
  for (std::size_t k = 0; k < ScpiErrorQueue::kCapacity + 5; ++k) q.push(kScpiMissingParameter);
  EXPECT_EQ(q.size(), ScpiErrorQueue::kCapacity);
  for (std::size_t k = 0; k + 1 < ScpiErrorQueue::kCapacity; ++k) EXPECT_EQ(q.next(), "-109,\"Missing parameter\"");
  EXPECT_EQ(q.next(), "-350,\"Queue overflow\"");
  EXPECT_TRUE(q.empty());
}

TEST(ScpiErrorQueue, AllTakesEveryEntryWithItsDetail) {
  ScpiErrorQueue q;
  EXPECT_EQ(q.all(), "0,\"No error\"");
  q.push(kScpiUndefinedHeader, "FOO");
  q.push(kScpiDataOutOfRange);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.all(), "-113,\"Undefined header;FOO\",-222,\"Data out of range\"");
  EXPECT_TRUE(q.empty());
}
