// What the web server answers, as text: the page and its script, the
// event stream's payloads, CSV, plain-text status, Prometheus metrics and
// (the LXI identification: identification.h). Pure functions of the feed's snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/web/private/feed.h"

std::string page_html(const WebView& view, const WebStats& stats, const std::string& token);
std::string page_js();
std::string page_css();
std::string base64(const std::string& bytes);
// [[seconds, farads or null, "status"], ...]; over range is "Infinity" as text.
std::string rows_json(const std::vector<WebRow>& rows);
std::string status_json(const WebView& view, const WebStats& stats);
// The log's header and lines.
std::string readings_csv(const std::vector<WebRow>& rows);
std::string status_text(const WebView& view, const WebStats& stats);
std::string metrics_text(const WebView& view, const std::string& version);
// The BIOS code of a panel key by its page name (Enter, F1..F5, End, the
// trims , . < >, and the start-up's answers 1 2 y n); 0 for anything else.
std::uint16_t panel_key_code(const std::string& name);
