#include "platform/web/private/pages.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/bios/keycodes.h"

namespace {

const char* const kStatusNames[] = {"ok", "open", "over", "disturbed", "loaded"};

// Enough digits to tell two readings of a four-digit indicator apart.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string json_num(double v) {
  if (std::isnan(v)) return "null";
  if (std::isinf(v)) return v > 0 ? "\"over\"" : "\"-over\"";
  return num(v);
}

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

// 1.0004e-07 -> "100.04 nF"
std::string farads_text(double f) {
  if (std::isnan(f)) return "none";
  if (std::isinf(f)) return "over range";
  const struct {
    double scale;
    const char* unit;
  } units[] = {{1e-3, "mF"}, {1e-6, "uF"}, {1e-9, "nF"}, {1e-12, "pF"}};
  for (const auto& u : units) {
    if (std::fabs(f) >= u.scale || u.scale == 1e-12) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.6g %s", f / u.scale, u.unit);
      return buf;
    }
  }
  return num(f);
}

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
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18 & 63], out += kDigits[v >> 12 & 63], out += kDigits[v >> 6 & 63], out += kDigits[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18 & 63], out += kDigits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string rows_json(const std::vector<WebRow>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WebRow& r = rows[i];
    out += (i ? ",[" : "[") + num(r.seconds) + "," + json_num(r.farads) + "," +
           json_text(kStatusNames[static_cast<std::size_t>(r.status)]) + "]";
  }
  return out + "]";
}

std::string status_json(const WebView& v, const WebStats& s) {
  const WebReadout& r = v.readout;
  std::string out = "{";
  out += "\"measuring\":" + std::string(r.measuring ? "true" : "false");
  out += ",\"auto_range\":" + std::string(r.auto_range ? "true" : "false");
  out += ",\"unit\":" + json_text(r.unit);
  out += ",\"shown\":" + json_num(r.shown_farads);
  out += ",\"shown_text\":" + json_text(farads_text(r.shown_farads));
  out += ",\"factor\":" + json_num(r.factor);
  out += ",\"port\":" + json_text(r.port);
  out += ",\"state\":" + json_text(r.state);
  out += ",\"limits\":{\"on\":" + std::string(r.limits_on ? "true" : "false") + ",\"low\":" + json_num(r.limit_low) +
         ",\"high\":" + json_num(r.limit_high) + "}";
  out += ",\"stats\":{\"count\":" + std::to_string(s.count) + ",\"mean\":" + json_num(s.mean) +
         ",\"sdev\":" + json_num(s.sdev) + ",\"min\":" + json_num(s.min) + ",\"max\":" + json_num(s.max) + "}";
  out += ",\"cycles\":" + cycles_json(v);
  return out + "}";
}

std::string readings_csv(const std::vector<WebRow>& rows) {
  std::string out = kReadingLogHeader;
  for (const WebRow& r : rows) out += reading_row_csv(r.row);
  return out;
}

std::string status_text(const WebView& v, const WebStats& s) {
  const WebReadout& r = v.readout;
  std::string out;
  out += "state: " + (r.state.empty() ? std::string("starting") : r.state) + "\n";
  out += "measuring: " + std::string(r.measuring ? "yes" : "no") + "\n";
  out += "range: " + std::string(r.auto_range ? "auto" : "manual") + (r.unit.empty() ? "" : " " + r.unit) + "\n";
  out += "reading: " + farads_text(r.shown_farads) + "\n";
  out += "factor: " + num(r.factor) + " counts/nF\n";
  out += "port: " + (r.port.empty() ? std::string("none yet") : r.port) + "\n";
  out += "cycles:";
  for (std::size_t i = 0; i < v.cycles.size(); ++i)
    out += std::string(i ? ", " : " ") + kStatusNames[i] + " " + std::to_string(v.cycles[i]);
  out += "\nstatistics: count " + std::to_string(s.count);
  if (s.count > 0)
    out += ", mean " + farads_text(s.mean) + ", sdev " + farads_text(s.sdev) + ", min " + farads_text(s.min) +
           ", max " + farads_text(s.max);
  out += "\nlimits: " +
         (r.limits_on ? "low " + farads_text(r.limit_low) + ", high " + farads_text(r.limit_high) : std::string("off"));
  return out + "\n";
}

std::string metrics_text(const WebView& v, const std::string& version) {
  const WebReadout& r = v.readout;
  std::string out;
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  metric("tovraks_capacitance_farads", "gauge",
         "The value the last cycle showed, in farads (NaN: open circuit or none yet; +Inf: over range).");
  out += "tovraks_capacitance_farads " + prom_num(v.has_last ? v.last_farads : NAN) + "\n";
  metric("tovraks_cycles_total", "counter", "Measuring cycles ended, by what they gave.");
  for (std::size_t i = 0; i < v.cycles.size(); ++i)
    out += std::string("tovraks_cycles_total{status=\"") + kStatusNames[i] + "\"} " + std::to_string(v.cycles[i]) + "\n";
  metric("tovraks_factor", "gauge", "The calibration factor, in counts per nanofarad.");
  out += "tovraks_factor " + prom_num(r.factor) + "\n";
  metric("tovraks_measuring", "gauge", "1 while the meter measures, 0 when stopped or before it starts.");
  out += std::string("tovraks_measuring ") + (r.measuring ? "1" : "0") + "\n";
  metric("tovraks_web_connections", "gauge", "Connections the web server holds, this scrape's among them.");
  out += "tovraks_web_connections " + std::to_string(v.connections) + "\n";
  metric("tovraks_info", "gauge", "The meter's version and the port it measures on.");
  out += "tovraks_info{version=\"" + label_text(version) + "\",port=\"" + label_text(r.port) + "\"} 1\n";
  return out;
}

std::uint16_t panel_key_code(const std::string& name) {
  std::uint16_t pc = 0;
  unsigned mods = 0;
  static const char* const kNamed[] = {"Enter", "F1", "F2", "F3", "F4", "F5", "End"};
  for (const char* n : kNamed)
    if (name == n && key_for_name(name, &pc)) return bios_code(pc, 0);
  if (name.size() == 1 && std::string_view(",.<>12yn").find(name[0]) != std::string_view::npos &&
      key_for_char(name[0], &pc, &mods))
    return bios_code(pc, mods);
  return 0;
}

namespace {

struct Button {
  const char* key;
  const char* label;
};
const Button kButtons[] = {{"Enter", "Enter: start / stop"},
                           {"F1", "F1 auto"},
                           {"F2", "F2 manual"},
                           {"F3", "F3 µF"},
                           {"F4", "F4 nF"},
                           {"F5", "F5 pF"},
                           {"<", "&lt; +0.1 %"},
                           {",", ", +0.01 %"},
                           {".", ". −0.01 %"},
                           {">", "&gt; −0.1 %"},
                           {"End", "End"}};
const Button kAnswers[] = {{"1", "1"}, {"2", "2"}, {"y", "y"}, {"n", "n"}};

}  // namespace

std::string page_html(const WebView& v, const WebStats& s, const std::string& token) {
  const std::string q = token.empty() ? "" : "?token=" + markup_text(token);
  const WebReadout& r = v.readout;
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>tovraks</title>\n<link rel=\"stylesheet\" href=\"/page.css" + q + "\">\n"
      "<noscript><meta http-equiv=\"refresh\" content=\"2\"></noscript>\n"
      "<script src=\"/chart.js" + q + "\" defer></script>\n<script src=\"/page.js" + q + "\" defer></script>\n"
      "</head>\n<body data-token=\"" + markup_text(token) + "\">\n<h1>tovraks</h1>\n"
      "<div id=\"panel\"><img id=\"screen\" src=\"/screen.png" + q +
      "\" width=\"640\" height=\"480\" alt=\"the meter's panel\"></div>\n"
      "<form id=\"keys\" method=\"post\" action=\"/key\">\n";
  if (!token.empty()) out += "<input type=\"hidden\" name=\"token\" value=\"" + markup_text(token) + "\">\n";
  out += "<div class=\"row\">";
  for (const Button& b : kButtons)
    out += std::string("<button name=\"key\" value=\"") + markup_text(b.key) + "\">" + b.label + "</button>";
  out += "</div>\n<div class=\"row\">Answers at start-up: ";
  for (const Button& b : kAnswers)
    out += std::string("<button name=\"key\" value=\"") + b.key + "\">" + b.label + "</button>";
  out += "</div>\n</form>\n<p id=\"note\"></p>\n<table id=\"numbers\">\n";
  auto row = [&](const char* id, const char* name, const std::string& value) {
    out += std::string("<tr><th>") + name + "</th><td id=\"" + id + "\">" + markup_text(value) + "</td></tr>\n";
  };
  row("reading", "Reading", farads_text(r.shown_farads));
  row("measuring", "Measuring", r.measuring ? "yes" : "no");
  row("range", "Range", std::string(r.auto_range ? "auto" : "manual") + (r.unit.empty() ? "" : " " + r.unit));
  row("factor", "Factor (counts/nF)", num(r.factor));
  row("count", "Count", std::to_string(s.count));
  row("mean", "Mean", s.count ? farads_text(s.mean) : "none");
  row("sdev", "Standard deviation", s.count ? farads_text(s.sdev) : "none");
  row("min", "Min", s.count ? farads_text(s.min) : "none");
  row("max", "Max", s.count ? farads_text(s.max) : "none");
  row("limits", "Limits",
      r.limits_on ? farads_text(r.limit_low) + " to " + farads_text(r.limit_high) : std::string("off"));
  out += "</table>\n<div id=\"chartbox\"><canvas id=\"chart\"></canvas></div>\n"
         "<p><a id=\"csv\" href=\"/readings.csv" + q + "\" download>readings (CSV)</a> · "
         "<a id=\"png\" href=\"/screen.png" + q + "\" download>screen (PNG)</a> · "
         "<a href=\"/status" + q + "\">status</a> · <a href=\"/metrics" + q + "\">metrics</a> · "
         "<a href=\"/lxi/identification\">identification</a></p>\n</body></html>\n";
  return out;
}

std::string page_css() {
  return "body{font-family:sans-serif;margin:1em;background:#eee}\n"
         "#screen{image-rendering:pixelated;image-rendering:crisp-edges;display:block}\n"
         ".row{margin:.4em 0}.row button{margin-right:.3em;min-width:3em}\n"
         "#numbers th{text-align:left;padding-right:1em}\n"
         "#chartbox{max-width:960px;height:320px}\n#note{color:#a00;min-height:1em}\n";
}
