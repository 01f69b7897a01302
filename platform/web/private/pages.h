// What the web server answers, as text: the page, the event stream's
// payloads, CSV, plain-text status and Prometheus metrics (the LXI
// identification: identification.h). Pure functions of the feed's and the
// history's snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/private/feed.h"
#include "platform/web/private/history.h"

// Where the page's parts are (with their content hash, so they can be kept).
// The page carries no token: a browser shows it by its cookie.
struct PageLinks {
  std::string js, css, chart;
  std::string host;  // the request's host, cleaned, for the VISA addresses
};

std::string page_html(const WebConfig& config, const WebView& view, const WebStats& stats,
                      const PageLinks& links);
// The 403 page for a request without the right token: why (none given, or
// a wrong one) and a form that asks for path again with ?token=.
std::string token_page(const std::string& path, bool wrong);
// text as a URL's query value: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string url_encoded(std::string_view text);
std::string base64(const std::string& bytes);
// "100.04 nF", in the panel's units (µF, nF, pF); "none", "over range".
std::string farads_text(double farads);
// The indicator's value in the unit the panel shows with it.
std::string shown_text(const WebReadout& readout);
// "uF" -> "µF", as the panel names it.
std::string unit_text(const std::string& unit);
// [[seq, utc_ms_first, utc_ms_last, cycles, readings, mean, min, max, sdev, flags], ...]
// in farads, null without a reading.
std::string points_json(const std::vector<WebPoint>& points);
// {"run":..., "resumed":..., "name":...}
std::string run_json(const WebConfig& config, bool resumed);
std::string status_json(const WebConfig& config, const WebView& view, const WebStats& stats);
// The log's lines (without its header).
std::string reading_lines(const std::vector<WebRow>& rows);
// Points as the interval log's lines (kReadingIntervalHeader's columns).
std::string point_lines(const std::vector<WebPoint>& points);
inline constexpr const char* kReadingIntervalHeader =
    "time,seconds,cycles,readings,mean,min,max,sdev,ok,open,over,disturbed,loaded,null\n";
std::string status_text(const WebConfig& config, const WebView& view, const WebStats& stats);
std::string metrics_text(const WebView& view, const std::string& version);
// The request's Host header as a host name or address only, or 127.0.0.1.
std::string clean_host(const std::string& host_header);
// The BIOS code of a panel key by its page name (Enter, F1..F5, End, C-F1,
// the trims , . < >, and the start-up's answers 1 2 y n); 0 for anything else.
std::uint16_t panel_key_code(const std::string& name);
// The page's script and style sheet (platform/web/page.js, page.css).
const std::string& page_js();
const std::string& page_css();
// The name of path under /dev/serial/by-id, or empty.
std::string serial_by_id(const std::string& path);
// The web server's configuration, as web_start filled it in.
const WebConfig& web_config();
