/*
 * Builds the texts the meter's web side hands out: JSON, CSV lines, plain status, Prometheus
 * metrics and the HTML pages. The builders take the configuration, a view of the readout and the
 * statistics as arguments and return a finished string, so one set of arguments gives the same
 * figures in each format. Small helpers underneath settle how a format writes numbers, missing
 * values and special characters, and a new field has to go through the helper of its format. In
 * the other direction, panel_key_code turns the key names the page's buttons send into BIOS key
 * codes. The script and style sheet are embedded bytes, turned into strings once.
 */
#include "platform/web/private/pages.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "platform/bios/keycodes.h"
#include "platform/web/private/assets.h"

namespace {

// Indexed by position in WebView::cycles, so the order must follow that array and each of its
// slots needs a name here. The names also become JSON keys and Prometheus label values, which
// makes a renaming visible to clients.
const char* const kStatusNames[] = {"ok", "open", "over", "disturbed", "loaded", "restored"};

// Enough digits to tell two readings of a four-digit indicator apart.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// JSON has no literal for NaN or infinity. No value becomes null, and an over-range value becomes
// the string "over" or "-over", so a client has to expect a number, a string or null in these
// fields.
std::string json_num(double v) {
  if (std::isnan(v)) return "null";
  if (std::isinf(v)) return v > 0 ? "\"over\"" : "\"-over\"";
  return num(v);
}

// Prometheus has its own spellings for the special values, so they must not come from snprintf,
// which writes nan and inf.
std::string prom_num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return num(v);
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') out += '\\', out += ch;
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += ch;
  }
  return out + "\"";
}

// For HTML text, attributes and XML alike.
std::string markup_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Prometheus label values: backslash, quote and line end escaped.
std::string label_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

// 1.0004e-07 -> "100.04 nF", in the units the panel names.
std::string farads_text(double f) {
  if (std::isnan(f)) return "none";
  if (std::isinf(f)) return "over range";
  const struct {
    double scale;
    const char* unit;
  } units[] = {{1e-6, "µF"}, {1e-9, "nF"}, {1e-12, "pF"}};
  // Takes the largest unit that leaves at least 1 before the decimal point, and pF for whatever is
  // smaller: 5e-13 gives "0.5 pF" and 0 gives "0 pF". The size is compared without its sign, so
  // -2.5e-9 reads "-2.5 nF".
  for (const auto& u : units) {
    if (std::fabs(f) >= u.scale || u.scale == 1e-12) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.6g %s", f / u.scale, u.unit);
      return buf;
    }
  }
  return num(f);
}

// The readout names the unit in ASCII, and code that compares units has to test for "uF"; the µ
// appears only in text on its way out.
std::string unit_text(const std::string& unit) { return unit == "uF" ? "µF" : unit; }

// Keeps to the readout's unit where farads_text would pick one by size: 1.0004e-07 with unit uF
// gives "0.10004 µF", not "100.04 nF". An unknown or empty unit leaves the scale at 0, which must
// not be divided by, so that case goes to farads_text, as do NaN and infinity for their words.
std::string shown_text(const WebReadout& r) {
  const double scale = r.unit == "pF" ? 1e-12 : r.unit == "nF" ? 1e-9 : r.unit == "uF" ? 1e-6 : 0;
  if (scale == 0 || !std::isfinite(r.shown_farads)) return farads_text(r.shown_farads);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6g %s", r.shown_farads / scale, unit_text(r.unit).c_str());
  return buf;
}

namespace {

std::string cycles_json(const WebView& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.cycles.size(); ++i)
    out += (i ? "," : "") + json_text(kStatusNames[i]) + ":" + std::to_string(v.cycles[i]);
  return out + "}";
}

}  // namespace

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, with the group count rounded up: 5 bytes give (5 + 2) / 3 = 2 groups
  // and 8 digits.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // The casts keep bytes from 0x80 up from spreading their sign over the whole word.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63], out += kDigits[v >> 12 & 63], out += kDigits[v >> 6 & 63], out += kDigits[v & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits and are marked by padding: "M"
  // becomes "TQ==", "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18 & 63], out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// A point is an array without field names, so readers depend on the order: sequence number, first
// and last time, cycles, readings, mean, min, max, standard deviation, flags. A new field belongs
// at the end.
std::string points_json(const std::vector<WebPoint>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const WebPoint& p = points[i];
    const bool some = p.readings > 0;
    // m2 is used as the sum of squared deviations from the mean, so dividing by n - 1 gives the
    // sample deviation: readings 2 and 4 have m2 = 2 and a deviation of 1.414. A single reading
    // gives 0 and avoids a division by zero.
    const double sdev = p.readings > 1 ? std::sqrt(p.m2 / static_cast<double>(p.readings - 1)) : 0;
    char times[64];
    // Nanoseconds become milliseconds with three decimals. A present-day count is too large for a
    // double to hold exactly, but the rounding is at most 128 ns, below the last digit written.
    std::snprintf(times, sizeof times, "%.3f,%.3f", static_cast<double>(p.utc_first_ns) / 1e6,
                  static_cast<double>(p.utc_last_ns) / 1e6);
    // A point without readings still has its cycles and flags; its four figures become null, so
    // the array keeps its length.
    out += (i ? ",[" : "[") + std::to_string(p.seq) + "," + times + "," +
           std::to_string(p.cycles()) + "," + std::to_string(p.readings) + "," +
           (some ? num(p.mean) : "null") + "," + (some ? num(p.min) : "null") + "," +
           (some ? num(p.max) : "null") + "," + (some ? num(sdev) : "null") + "," +
           std::to_string(p.flags) + "]";
  }
  return out + "]";
}

std::string run_json(const WebConfig& c, bool resumed) {
  return "{\"run\":" + json_text(history_run()) + ",\"resumed\":" + (resumed ? "true" : "false") +
         ",\"name\":" + json_text(c.name) + "}";
}

namespace {

// Turns the meter's port name into the configured device path. A name other than COM1 or COM2,
// including the empty one before a port is chosen, gives an empty string.
std::string port_path(const WebConfig& c, const std::string& port) {
  return port == "COM1" ? c.com1 : port == "COM2" ? c.com2 : "";
}
std::string port_by_id(const WebConfig& c, const std::string& port) {
  return port == "COM1" ? c.com1_by_id : port == "COM2" ? c.com2_by_id : "";
}

}  // namespace

// The object is put together by hand: strings have to pass through json_text and measured values
// through json_num, or a NaN would make the whole answer invalid JSON. An empty state is reported
// as STARTING.
std::string status_json(const WebConfig& c, const WebView& v, const WebStats& s) {
  const WebReadout& r = v.readout;
  std::string out = "{";
  out += "\"state\":" + json_text(r.state.empty() ? "STARTING" : r.state);
  // The std::string is needed here: both sides would otherwise be character pointers, which cannot
  // be added.
  out += ",\"measuring\":" + std::string(r.measuring ? "true" : "false");
  out += ",\"auto_range\":" + std::string(r.auto_range ? "true" : "false");
  out += ",\"unit\":" + json_text(unit_text(r.unit));
  // The value goes out twice, as a plain number in farads for programs and as the text shown_text
  // makes for people.
  out += ",\"shown\":" + json_num(r.shown_farads);
  out += ",\"shown_text\":" + json_text(shown_text(r));
  // 0 is what nothing published yet looks like: not known, not a factor.
  out += ",\"factor\":" + (r.factor > 0 ? num(r.factor) : std::string("null"));
  out += ",\"port\":" + json_text(r.port);
  out += ",\"port_path\":" + json_text(port_path(c, r.port));
  out += ",\"port_by_id\":" + json_text(port_by_id(c, r.port));
  out += ",\"limits\":{\"on\":" + std::string(r.limits_on ? "true" : "false") +
         ",\"low\":" + json_num(r.limit_low) + ",\"high\":" + json_num(r.limit_high) +
         ",\"fail\":" + (r.limits_fail ? "true" : "false") + "}";
  out += ",\"null\":" + json_num(r.null_farads);
  out += ",\"stats\":{\"count\":" + std::to_string(s.count) + ",\"mean\":" + json_num(s.mean) +
         ",\"sdev\":" + json_num(s.sdev) + ",\"min\":" + json_num(s.min) + ",\"max\":" + json_num(s.max) + "}";
  out += ",\"cycles\":" + cycles_json(v);
  return out + "}";
}

// Adds no header line; a caller that wants one puts it in front.
std::string reading_lines(const std::vector<WebRow>& rows) {
  std::string out;
  for (const WebRow& r : rows) out += reading_row_csv(r.row);
  return out;
}

namespace {

// 2027-01-03T07:09:06.123456Z, as the log writes its times.
std::string utc_text(std::uint64_t utc_ns) {
  const std::time_t secs = static_cast<std::time_t>(utc_ns / 1'000'000'000ULL);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<unsigned>(utc_ns % 1'000'000'000ULL / 1000));
  return buf;
}

// The shortest digits that read back as exactly the same double, so a log loses nothing. to_chars
// writes no closing zero, so the end has to come from r.ptr.
std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// One CSV line for each point, stamped with the time of its last reading. The column order is part
// of the format, and no header is written here.
std::string point_lines(const std::vector<WebPoint>& points) {
  std::string out;
  char secs[32];
  for (const WebPoint& p : points) {
    std::snprintf(secs, sizeof secs, "%.6f", p.seconds_last);
    out += utc_text(p.utc_last_ns) + "," + secs + "," + std::to_string(p.cycles()) + "," +
           std::to_string(p.readings);
    const double sdev = p.readings > 1 ? std::sqrt(p.m2 / static_cast<double>(p.readings - 1)) : 0;
    // Without readings the four fields stay empty but their commas are still written, so the later
    // columns keep their places.
    for (double v : {p.mean, p.min, p.max, sdev})
      out += "," + (p.readings ? shortest(v) : std::string());
    // The interval log's five columns: a restored reading among the ok ones.
    const auto& st = p.status;
    // Counts of ok 10, open 1 and restored 2 are written as 12,1,0,0,0.
    const std::uint64_t ok = st[static_cast<std::size_t>(ReadingStatus::ok)] +
                             st[static_cast<std::size_t>(ReadingStatus::restored)];
    // Places 1 to 4 are open, over, disturbed and loaded, as in kStatusNames; reordering the
    // statuses would silently shift these columns.
    for (std::uint64_t n : {ok, st[1], st[2], st[3], st[4]}) out += "," + std::to_string(n);
    out += "," + shortest(p.null_farads) + "\n";
  }
  return out;
}

// The plain-text counterpart of status_json. Values that are not there yet are put in words, such
// as "none yet" or "not known yet", where the JSON has null or an empty string.
std::string status_text(const WebConfig& c, const WebView& v, const WebStats& s) {
  const WebReadout& r = v.readout;
  std::string out;
  out += "state: " + (r.state.empty() ? std::string("STARTING") : r.state) + "\n";
  out += "measuring: " + std::string(r.measuring ? "yes" : "no") + "\n";
  out += "range: " + std::string(r.auto_range ? "auto" : "manual") +
         (r.unit.empty() ? "" : " " + unit_text(r.unit)) + "\n";
  out += "reading: " + shown_text(r) + "\n";
  out += "factor: " + (r.factor > 0 ? num(r.factor) + " counts/nF" : std::string("not known yet")) +
         "\n";
  out +=
      "port: " + (r.port.empty() ? std::string("none yet") : r.port + " " + port_path(c, r.port)) +
      "\n";
  out += "cycles:";
  for (std::size_t i = 0; i < v.cycles.size(); ++i)
    out += std::string(i ? ", " : " ") + kStatusNames[i] + " " + std::to_string(v.cycles[i]);
  out += "\nstatistics: count " + std::to_string(s.count);
  // With a count of 0 the other figures mean nothing, so the line ends after the count.
  if (s.count > 0)
    out += ", mean " + farads_text(s.mean) + ", sdev " + farads_text(s.sdev) + ", min " + farads_text(s.min) +
           ", max " + farads_text(s.max);
  out += "\nlimits: " +
         (r.limits_on ? "low " + farads_text(r.limit_low) + ", high " + farads_text(r.limit_high) +
                            (r.limits_fail ? ", outside" : ", inside")
                      : std::string("off"));
  return out + "\n";
}

std::string metrics_text(const WebView& v, const std::string& version) {
  const WebReadout& r = v.readout;
  std::string out;
  // Writes the HELP and TYPE lines, which must come before the metric's first sample; call it once
  // for each metric name, even when several samples follow. The help text goes in unescaped and so
  // may hold no line end or backslash.
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  metric("tovraks_capacitance_farads", "gauge",
         "The value the last cycle showed, in farads (NaN: open circuit or none yet; +Inf: over "
         "range, or more than a manual range's four digits hold).");
  // NaN stands for no value: the series stays present in each scrape, where a 0 would look like a
  // measurement.
  out += "tovraks_capacitance_farads " + prom_num(v.has_last ? v.last_farads : NAN) + "\n";
  metric("tovraks_cycles_total", "counter", "Measuring cycles ended, by what they gave.");
  // One sample per status, told apart by its label, so that a sum over the labels gives the cycles
  // in total.
  for (std::size_t i = 0; i < v.cycles.size(); ++i)
    out += std::string("tovraks_cycles_total{status=\"") + kStatusNames[i] + "\"} " + std::to_string(v.cycles[i]) + "\n";
  metric("tovraks_factor", "gauge", "The calibration factor, in counts per nanofarad.");
  out += "tovraks_factor " + prom_num(r.factor) + "\n";
  metric("tovraks_measuring", "gauge", "1 while the meter measures, 0 when stopped or before it starts.");
  out += std::string("tovraks_measuring ") + (r.measuring ? "1" : "0") + "\n";
  metric("tovraks_web_connections", "gauge", "Connections the web server holds, this scrape's among them.");
  out += "tovraks_web_connections " + std::to_string(v.connections) + "\n";
  metric("tovraks_info", "gauge", "The meter's version and the port it measures on.");
  // The usual form for facts that are text: they sit in the labels and the value is a constant 1.
  out += "tovraks_info{version=\"" + label_text(version) + "\",port=\"" + label_text(r.port) + "\"} 1\n";
  return out;
}

// Returns the BIOS code for a key the page may press, or 0 for another name. The name is checked
// against the lists here before a code is returned, so a new button needs an entry here as well.
// Letters count in lower case only: "y" is accepted, "Y" gives 0.
std::uint16_t panel_key_code(const std::string& name) {
  std::uint16_t pc = 0;
  unsigned mods = 0;
  static const char* const kNamed[] = {"Enter", "F1", "F2", "F3", "F4", "F5", "End"};
  for (const char* n : kNamed)
    if (name == n && key_for_name(name, &pc)) return bios_code(pc, 0);
  // The help page's key.
  if (name == "C-F1" && key_for_name("F1", &pc)) return bios_code(pc, kModCtrl);
  // The length test comes first, so name[0] exists and a longer name beginning with a listed
  // character is not taken for it. key_for_char supplies the modifiers that belong to the
  // character.
  if (name.size() == 1 && std::string_view(",.<>12yn").find(name[0]) != std::string_view::npos &&
      key_for_char(name[0], &pc, &mods))
    return bios_code(pc, mods);
  return 0;
}

namespace {

// label and title are ready-made markup and go into the page as they stand, so a < in them has to
// be written as &lt;. key is the plain name panel_key_code knows.
struct Button {
  const char* key;
  const char* label;
  const char* title;  // what it does, for a screen reader and a pointer's hover
};
// The trims change the factor; labelled by what that does to the reading.
const Button kButtons[] = {
    {"Enter", "Enter: start / stop", "Start or stop measuring (Enter)"},
    {"F1", "F1 auto", "Automatic range (F1)"},
    {"F2", "F2 manual", "Manual range (F2)"},
    {"F3", "F3 µF", "Manual range in microfarads (F3)"},
    {"F4", "F4 nF", "Manual range in nanofarads (F4)"},
    {"F5", "F5 pF", "Manual range in picofarads (F5)"},
    {"<", "&lt; reading −0.1 %", "Reading down by 0.1 %: factor up (Shift+&lt;)"},
    {",", ", reading −0.01 %", "Reading down by 0.01 %: factor up (,)"},
    {".", ". reading +0.01 %", "Reading up by 0.01 %: factor down (.)"},
    {">", "&gt; reading +0.1 %", "Reading up by 0.1 %: factor down (Shift+&gt;)"},
    {"C-F1", "Help", "The meter's help page (Ctrl+F1)"},
};
// These keys are written into the page without escaping, unlike those of kButtons, and so must
// stay free of markup characters.
const Button kAnswers[] = {{"1", "1: COM1", "Port COM1"},
                           {"2", "2: COM2", "Port COM2"},
                           {"y", "y: calibrate", "Yes, run the automatic calibration"},
                           {"n", "n: keep factor", "No, keep the factor read"}};

// The start-up's Russian, and what it says.
struct Gloss {
  const char* state;
  const char* russian;
  const char* english;
};
const Gloss kGlosses[] = {
    {"PROMPT", "Выберите порт подключения: COM1 (1), COM2 (2)",
     "Choose the port the probes are on: 1 for COM1, 2 for COM2."},
    {"QUESTION", "Выполнить автокалибровку ? (Y/N)",
     "Run the automatic calibration? y: yes, n: no (keep the factor read)."},
    {"HELP", "Для продолжения нажмите любую клавишу...", "The help page: press any key to go on."},
    {"CALIBRATING", "А В Т О К А Л И Б Р О В К А",
     "Automatic calibration: the counting loop is timed against the clock; it ends by asking for a key."},
};

}  // namespace

// Renders the whole panel on the server with the current figures filled in, so it can be read and
// used without the script: the keys are an ordinary form posting to /key, and a noscript refresh
// reloads the page every 2 seconds. Text that comes from the configuration, the readout or the
// links goes through markup_text; the literal parts are markup already.
std::string page_html(const WebConfig& c, const WebView& v, const WebStats& s,
                      const PageLinks& links) {
  const WebReadout& r = v.readout;
  const std::string state = r.state.empty() ? "STARTING" : r.state;
  const std::string title = "tovraks" + (c.name.empty() ? "" : " " + c.name);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n"
      "<meta name=\"description\" content=\"A capacitance meter's live panel, readings, statistics and chart\">\n"
      "<title>" +
      markup_text(title + (r.port.empty() ? "" : " · " + r.port) + " · " + shown_text(r)) +
      "</title>\n<link rel=\"stylesheet\" href=\"" + markup_text(links.css) +
      "\">\n"
      "<noscript><meta http-equiv=\"refresh\" content=\"2\"></noscript>\n"
      "<script src=\"" + markup_text(links.js) + "\" defer></script>\n</head>\n<body data-chart=\"" +
      markup_text(links.chart) + "\" data-state=\"" + markup_text(state) + "\" data-name=\"" +
      markup_text(c.name) +
      "\">\n"
      "<header><h1 id=\"title\">" +
      markup_text(title) + "</h1><span id=\"state\" class=\"state\">" + markup_text(state) +
      "</span><span id=\"conn\" role=\"status\"></span>"
      "<button type=\"button\" id=\"bigmode\" aria-pressed=\"false\" hidden>Large display</button></header>\n"
      "<main id=\"top\">\n<div id=\"panel\"><img id=\"screen\" src=\"/screen.png\" width=\"640\" height=\"480\" alt=\"The meter's panel, as on its window\"></div>\n"
      "<div id=\"side\">\n<p id=\"big\" aria-live=\"off\"><span id=\"bigreading\">" +
      markup_text(shown_text(r)) +
      "</span></p>\n"
      "<form id=\"keys\" method=\"post\" action=\"/key\">\n";
  out += "<div class=\"row\" role=\"group\" aria-label=\"The panel's keys\">";
  // The key needs escaping because < and > are keys themselves. The browser turns &lt; back into <
  // before it sends the form, so panel_key_code receives the plain character.
  for (const Button& b : kButtons)
    out += std::string("<button name=\"key\" value=\"") + markup_text(b.key) + "\" title=\"" +
           b.title + "\">" + b.label + "</button>";
  out +=
      "</div>\n<div id=\"answers\" class=\"row\" role=\"group\" aria-label=\"Answers at start-up\">";
  for (const Button& b : kAnswers)
    out += std::string("<button name=\"key\" value=\"") + b.key + "\" title=\"" + b.title + "\">" +
           b.label + "</button>";
  // End asks first, with or without the script.
  out +=
      "</div>\n<details id=\"end\"><summary>End the meter…</summary>"
      "<p>This ends the program on the computer it runs on (it saves the factor first).</p>"
      "<button name=\"key\" value=\"End\">Yes, end the meter</button></details>\n</form>\n"
      "<div id=\"glosses\">";
  // All the glosses are written whatever the state is, each marked with the state it belongs to.
  // That name has to match the readout's state text exactly.
  for (const Gloss& g : kGlosses)
    out += std::string("<p data-state=\"") + g.state + "\"><span lang=\"ru\">" + g.russian +
           "</span><br>" + g.english + "</p>";
  out +=
      "</div>\n<p id=\"note\" role=\"status\" aria-live=\"polite\"></p>\n</div>\n</main>\n"
      "<section id=\"figures\" aria-label=\"State and statistics\">\n<table id=\"numbers\">\n";
  // Escapes the value, so callers pass plain text; escaping it beforehand would show the entities
  // on the page. The id and name are literals and are not escaped.
  auto row = [&](const char* id, const char* name, const std::string& value) {
    out += std::string("<tr><th scope=\"row\">") + name + "</th><td id=\"" + id + "\">" +
           markup_text(value) + "</td></tr>\n";
  };
  row("reading", "Reading", shown_text(r));
  row("statew", "State", state);
  row("measuring", "Measuring", r.measuring ? "yes" : "no");
  row("range", "Range",
      std::string(r.auto_range ? "auto" : "manual") +
          (r.unit.empty() ? "" : " " + unit_text(r.unit)));
  row("port", "Port",
      r.port.empty()
          ? std::string("none yet")
          : r.port + " " + port_path(c, r.port) +
                (port_by_id(c, r.port).empty() ? "" : " (" + port_by_id(c, r.port) + ")"));
  row("factor", "Factor (counts/nF)", r.factor > 0 ? num(r.factor) : "not known yet");
  row("limits", "Limits",
      r.limits_on ? farads_text(r.limit_low) + " to " + farads_text(r.limit_high) +
                        (r.limits_fail ? ": outside" : ": inside")
                  : std::string("off"));
  out += "</table>\n<table id=\"stats\"><caption>Statistics of the cycles' values</caption>\n";
  row("count", "Count", std::to_string(s.count));
  // The statistics have no figures until something is counted, so count decides between a value
  // and "none".
  row("mean", "Mean", s.count ? farads_text(s.mean) : "none");
  row("sdev", "Standard deviation", s.count ? farads_text(s.sdev) : "none");
  row("min", "Min", s.count ? farads_text(s.min) : "none");
  row("max", "Max", s.count ? farads_text(s.max) : "none");
  out += "</table>\n<form method=\"post\" action=\"/clear\">";
  out +=
      "<button id=\"clear\">Clear the statistics</button></form>\n</section>\n"
      "<section id=\"chartsec\" aria-label=\"Strip chart\">\n<div id=\"chartctl\">"
      "<span role=\"group\" aria-label=\"Time window\">";
  // The string_view makes the comparison go by characters; comparing the two pointers would depend
  // on where the literals lie. "1 min" is the window marked as pressed at first.
  for (const char* w : {"10 s", "1 min", "10 min", "1 h", "all"})
    out += std::string("<button type=\"button\" class=\"win\" data-window=\"") + w +
           "\" aria-pressed=\"" + (std::string_view(w) == "1 min" ? "true" : "false") + "\">" + w +
           "</button>";
  out +=
      "</span> <button type=\"button\" id=\"pause\" aria-pressed=\"false\">Pause</button></div>\n"
      "<div id=\"chartbox\"><canvas id=\"chart\" role=\"img\" aria-label=\"Each cycle's value over time\">"
      "</canvas></div>\n<p id=\"chartnote\"></p>\n</section>\n<footer><p>"
      "<a id=\"csv\" href=\"/readings.csv\" download>readings of the run (CSV)</a> · "
      "<a id=\"pointscsv\" href=\"/readings.csv?points=1\" download>the chart's points (CSV)</a> · "
      "<a id=\"png\" href=\"/screen.png\" download>screen (PNG)</a> · "
      "<a href=\"/status\">status</a> · <a href=\"/metrics\">metrics</a> · "
      "<a href=\"/lxi/identification\">identification</a></p>\n";
  if (!c.resources.empty()) {
    out += "<p id=\"visa\">VISA: ";
    for (std::size_t i = 0; i < c.resources.size(); ++i) {
      std::string res = c.resources[i];
      // HOST gives way to the host passed in with the links, and escaping comes after the
      // replacement so that it covers the inserted text too.
      if (auto at = res.find("HOST"); at != std::string::npos) res.replace(at, 4, links.host);
      out += std::string(i ? " · " : "") + "<code>" + markup_text(res) + "</code>";
    }
    out += "</p>\n";
  }
  out += "</footer>\n</body></html>\n";
  return out;
}

// Unreserved characters as they are, every other byte as %XX.
std::string url_encoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Needed twice over: isalnum is undefined for negative values, and c >> 4 on a negative char
    // would index in front of kHex. A space becomes %20, and µ, two bytes in UTF-8, becomes
    // %C2%B5.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// wrong changes only the heading and the explanation. The form goes back to path with GET, so the
// browser sends the entry as the query parameter token. It also puts the form's fields in place of
// a query the action already has, so path should come without one.
std::string token_page(const std::string& path, bool wrong) {
  const char* said =
      wrong
          ? "The token given is not this meter's. A meter that makes its token makes a new one at "
            "every start: take the address it printed when it started."
          : "This meter asks for its token: the one its start printed (or the first line of its "
            "--remote-token file).";
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>tovraks: the token</title>\n<link rel=\"stylesheet\" href=\"/page.css\">\n</head>\n<body>\n"
         "<h1>" +
         std::string(wrong ? "Not this meter's token" : "The meter's token") +
         "</h1>\n<p id=\"said\">" + said + "</p>\n<form method=\"get\" action=\"" +
         markup_text(path) +
         "\">\n"
         "<label for=\"token\">Token</label> <input id=\"token\" name=\"token\" type=\"password\" "
         "autocomplete=\"current-password\" required autofocus>\n<button type=\"submit\">Open</button>\n</form>\n"
         "</body></html>\n";
}

// Takes the host out of a Host header and drops the port: "meter:8080" gives "meter", "[::1]:8080"
// gives "[::1]". An empty result, one of 256 characters or more, or one with a character outside
// the list is replaced by the loopback address.
std::string clean_host(const std::string& host_header) {
  std::string host = host_header;
  if (!host.empty() && host.front() == '[')
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.find(':'));
  bool clean = !host.empty() && host.size() < 256;
  for (char c : host)
    clean = clean && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == ':' || c == '[' || c == ']');
  return clean ? host : "127.0.0.1";
}

// Built on the first call and kept until the program ends, so the reference stays valid and later
// calls copy nothing. The length is given explicitly, so the bytes need no closing zero.
const std::string& page_js() {
  static const std::string text(reinterpret_cast<const char*>(kPageJs), kPageJsSize);
  return text;
}

const std::string& page_css() {
  static const std::string text(reinterpret_cast<const char*>(kPageCss), kPageCssSize);
  return text;
}

// Finds the stable name of a serial device by resolving the links in the by-id directory and
// comparing their targets with the resolved path. Returns the bare file name of the first match,
// or an empty string for an empty path, a "sim:" path, a missing directory or no match.
std::string serial_by_id(const std::string& path) {
  // Names only: nothing here opens a device.
  std::error_code ec;
  const std::filesystem::path dir = "/dev/serial/by-id";
  if (path.empty() || path.rfind("sim:", 0) == 0 || !std::filesystem::is_directory(dir, ec))
    return "";
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) return "";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    // An error code of its own for each entry: a link that cannot be resolved is passed over and
    // the search goes on.
    std::error_code e2;
    if (std::filesystem::weakly_canonical(entry.path(), e2) == target && !e2)
      return entry.path().filename().string();
  }
  return "";
}
