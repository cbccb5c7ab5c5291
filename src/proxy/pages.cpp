/*
 * Composes the HTML answers the proxy sends on its own: the block page and the picture-code
 * challenge page, plus the plain-text 429 used when no challenge can be issued. Both HTML pages go
 * through one helper that sets the HTML content type and no-store, so none of them is cached. The
 * block page stamps the current UTC time to the second next to an escaped reference, and it falls
 * back to error_response when formatting throws. The challenge form posts the id and answer fields
 * that handle_verify reads.
 */
#include "proxy/pages.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "proxy/entry.hpp"
#include "util/clock.hpp"

namespace proxy {
namespace {

// Passed to fmt as an argument, not as part of the format string, so the CSS braces are never read
// as placeholders.
constexpr std::string_view kBlockStyle =
    "  body { margin:0; min-height:100vh; display:flex; align-items:center;\n"
    "         justify-content:center; background:#0f172a; color:#e2e8f0;\n"
    "         font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif; }\n"
    "  .card { max-width:34rem; padding:2.5rem; text-align:center; }\n"
    "  h1 { font-size:1.4rem; font-weight:600; margin:0 0 .75rem; }\n"
    "  p { margin:0 0 1rem; line-height:1.6; color:#94a3b8; }\n"
    "  code { color:#e2e8f0; }\n";

// Appended straight into the body and never formatted, so its braces need no doubling.
constexpr std::string_view kChallengeStyle =
    "  body { font-family: -apple-system, Segoe UI, Roboto, sans-serif; background:#0f172a;\n"
    "         color:#f1f5f9; display:flex; min-height:100vh; margin:0; align-items:center;\n"
    "         justify-content:center; }\n"
    "  .card { background:#111827; border:1px solid rgba(255,255,255,0.08); border-radius:14px;\n"
    "          padding:32px 36px; max-width:380px; width:100%; box-shadow:0 8px 32px rgba(0,0,0,0.4);\n"
    "          text-align:center; }\n"
    "  h1 { font-size:18px; margin:0 0 6px; }\n"
    "  p.sub { color:#94a3b8; font-size:13px; margin:0 0 20px; }\n"
    "  img { border-radius:8px; background:#fff; padding:6px; margin-bottom:14px; }\n"
    "  input[type=text] { width:100%; box-sizing:border-box; padding:11px 14px; font-size:16px;\n"
    "                     letter-spacing:3px; text-align:center; text-transform:uppercase;\n"
    "                     background:#0b1120; border:1px solid rgba(255,255,255,0.12); border-radius:8px;\n"
    "                     color:#f1f5f9; margin-bottom:14px; }\n"
    "  button { width:100%; padding:11px; font-size:15px; font-weight:600; border:none;\n"
    "           border-radius:8px; background:linear-gradient(135deg,#0ea5e9,#0284c7); color:#fff;\n"
    "           cursor:pointer; }\n"
    "  button:hover { filter:brightness(1.08); }\n"
    "  .foot { color:#64748b; font-size:11px; margin-top:16px; }\n";

// Every HTML page built here goes through this helper, which is what makes all of them no-store.
http::Response page(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.push_back({"content-type", "text/html; charset=utf-8"});
  r.headers.push_back({"cache-control", "no-store"});
  r.body = std::move(body);
  return r;
}

}  // namespace

http::Response blocked_response(int status, std::string_view reference, bool temporary) {
  // `temporary` picks the Smart Protect wording and title; otherwise the text names the site's
  // security rules.
  const std::string_view title = temporary ? "Temporarily blocked" : "Request blocked";
  const std::string_view message =
      temporary ? "Too many of your recent requests were blocked, so requests from your address are being "
                  "refused for a while. Try again later."
                : "This request was blocked by the site's security rules.";
  try {
    // Flooring to whole seconds keeps date::format from printing a fractional part after %S.
    auto now = std::chrono::floor<std::chrono::seconds>(util::now());
    // Only the reference is escaped; the timestamp is made of digits and separators alone.
    std::string line = date::format("%Y-%m-%d %H:%M:%S UTC", now) + " \u2014 " + escape_html(reference);
    // Arguments are numbered, because the title appears twice: in the title element and in the
    // heading.
    return page(status, fmt::format("<!DOCTYPE html>\n"
                                    "<html lang=\"en\">\n"
                                    "<head>\n"
                                    "<meta charset=\"utf-8\">\n"
                                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                                    "<title>{0}</title>\n"
                                    "<style>\n{1}</style>\n"
                                    "</head>\n"
                                    "<body>\n"
                                    "  <div class=\"card\">\n"
                                    "    <h1>{0}</h1>\n"
                                    "    <p>{2}</p>\n"
                                    "    <p>If you think this is a mistake, give the site's administrator this\n"
                                    "    reference: <code>{3}</code></p>\n"
                                    "  </div>\n"
                                    "</body>\n"
                                    "</html>\n",
                                    title, kBlockStyle, message, line));
  } catch (const std::exception&) {
    // If date or fmt formatting throws, the client still gets the same status, as a plain error
    // answer carrying the title.
    return error_response(status, title);
  }
}

http::Response challenge_response(std::string_view id, std::string_view image, bool wrong) {
  std::string body;
  body += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  body += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  body += "<title>Security check</title>\n<style>\n";
  body += kChallengeStyle;
  body += "</style>\n</head>\n<body>\n  <div class=\"card\">\n";
  body += "    <h1>Verify you are human</h1>\n";
  body += "    <p class=\"sub\">This site is protected by Morvane. Enter the characters below to continue.</p>\n";
  // Set by handle_verify after a failed answer, so the fresh challenge shows the wrong-answer
  // line.
  if (wrong) body += "    <p style=\"color:#dc2626;margin:0 0 12px\">Incorrect \u2014 please try again.</p>\n";
  // The action must match VERIFY_PATH, and the field names "id" and "answer" must match what
  // handle_verify reads from the form.
  body += "    <form method=\"post\" action=\"/__morvane/verify\">\n";
  // Id and picture are hex and base64 text; escaping them anyway keeps every inserted value safe.
  body += "      <img src=\"" + escape_html(image) + "\" alt=\"CAPTCHA\" width=\"220\" height=\"120\">\n";
  body += "      <input type=\"hidden\" name=\"id\" value=\"" + escape_html(id) + "\">\n";
  body += "      <input type=\"text\" name=\"answer\" autocomplete=\"off\" autocapitalize=\"characters\" autofocus "
          "placeholder=\"Enter code\" required>\n";
  body += "      <button type=\"submit\">Continue</button>\n";
  body += "    </form>\n";
  body += "    <div class=\"foot\">Protected by Morvane</div>\n";
  body += "  </div>\n</body>\n</html>\n";
  // The challenge page is always sent with status 200, whatever status led to the challenge.
  return page(200, std::move(body));
}

// Plain text and built without the page helper. The retry-after of 60 seconds matches the "in a
// minute" in the message.
http::Response too_many_challenges() {
  http::Response r;
  r.status = 429;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.headers.push_back({"retry-after", "60"});
  r.headers.push_back({"cache-control", "no-store"});
  r.body = "Too many visitors are being checked right now. Please try again in a minute.";
  return r;
}

}  // namespace proxy
