/*
 * Builds the public HTML pages and serves stored avatar images, choosing between them by exact
 * path or by path prefix. Each page goes through one wrapper that adds the shared style, the
 * footer links built from the public URL, and restrictive security headers. Call links pass only
 * names that pass username validation. Avatar paths are mapped to files by the avatar store, and
 * the file is read whole into the response. Anything unmatched gets a 404 page.
 */
#include "http/pages.h"

#include <fstream>
#include <iterator>

#include "store/avatar_files.h"
#include "util/text.h"

namespace tavrello::server {

namespace {

// Inline style is the only kind the Content-Security-Policy in page() allows, through
// 'unsafe-inline'.
constexpr const char* kStyle = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;background:#f4f8fb;color:#1d2733}
main{max-width:640px;margin:48px auto;padding:32px;background:#fff;border-radius:16px;box-shadow:0 2px 12px #0001}
h1{margin-top:0}a.button{display:inline-block;padding:14px 28px;border-radius:24px;background:#00B2FF;color:#fff;
font-weight:bold;text-decoration:none;font-size:18px}footer{margin-top:32px;font-size:13px;color:#6b7785}
footer a{color:#6b7785}p{line-height:1.5})css";

constexpr const char* kPrivacy = R"html(
<h1>Privacy Policy</h1>
<p>Tavrello is built to keep as little about you as possible.</p>
<h2>What we keep</h2>
<p>Your account: a user name, an e-mail address and, if you choose one, a picture. The picture and the
user name are visible to other users. The e-mail address is used only to send validation codes.</p>
<p>For each person you called or who called you: the time of the last call and whether it was answered,
so your call history follows you to a new device. You can clear it at any time.</p>
<p>Callback requests are kept until they are delivered. Messages you send us through the app and
diagnostic lines the app reports are kept to help us fix problems.</p>
<h2>What we never see</h2>
<p>The words of a conversation travel directly between the two devices over an encrypted peer-to-peer
channel. They never pass through our server and are not stored anywhere.</p>
<h2>Deleting your account</h2>
<p>Deleting your account in the app's settings removes your account, your picture, your call history and
every session token at once.</p>
)html";

constexpr const char* kTerms = R"html(
<h1>Terms of Service</h1>
<p>By using Tavrello you agree to use it lawfully and respectfully: no harassment, no spam, no attempts
to disrupt the service or other users.</p>
<p>Your user name must not impersonate someone else. Accounts that abuse the service may be removed.</p>
<p>Tavrello is provided as it is, without warranty. We work to keep it available but cannot promise that
it always will be.</p>
<p>We may update these terms; the current version is always on this page.</p>
)html";

constexpr const char* kDownload = R"html(
<h1>Get Tavrello</h1>
<p>Tavrello is a live, word-by-word text call between two people: every word appears on the other
screen the moment it is typed, and fades away. Nothing of a conversation is stored.</p>
<p>Tavrello for desktop is available now. The mobile apps are coming soon: keep this page handy.</p>
)html";

}  // namespace

Pages::Pages(std::string publicUrl, AvatarFiles& avatars) : publicUrl_(std::move(publicUrl)), avatars_(avatars) {
  while (!publicUrl_.empty() && publicUrl_.back() == '/') publicUrl_.pop_back();
}

// The title and the public URL are escaped here, but bodyHtml is inserted as it is. Callers must
// escape anything in it that came from a request.
HttpResponse Pages::page(int status, const std::string& title, const std::string& bodyHtml) const {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  std::string base = text::htmlEscape(publicUrl_);
  r.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
           text::htmlEscape(title) + "</title><style>" + kStyle + "</style></head><body><main>" + bodyHtml +
           "<footer><a href=\"" + base + "/download.html\">Download</a> · <a href=\"" + base +
           "/privacy-policy.html\">Privacy Policy</a> · <a href=\"" + base +
           "/terms.html\">Terms of Service</a></footer></main></body></html>";
  // No scripts, fonts or frames load at all. Style is only the inline block, and images come only
  // from this origin.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

HttpResponse Pages::handle(const HttpRequest& req) const {
  const std::string& path = req.path;
  if (path == "/" || path == "/index.html") {
    return page(200, "Tavrello", "<h1>Tavrello</h1><p>Live word-by-word text calls.</p><p><a class=\"button\" href=\"" +
                                     text::htmlEscape(publicUrl_) + "/download.html\">Get Tavrello</a></p>");
  }
  if (path == "/download.html") return page(200, "Get Tavrello", kDownload);
  if (path == "/privacy-policy.html") return page(200, "Tavrello Privacy Policy", kPrivacy);
  if (path == "/terms.html") return page(200, "Tavrello Terms of Service", kTerms);

  // "/call/x/" and "/call/x" both give the name "x". Only one trailing slash is removed, so
  // "/call/x//" keeps "x/" and is judged by the username check.
  constexpr std::string_view callPrefix = "/call/";
  if (path.rfind(callPrefix, 0) == 0) {
    std::string name = path.substr(callPrefix.size());
    if (!name.empty() && name.back() == '/') name.pop_back();
    // Only well-formed names reach the page, so the link cannot carry anything else.
    if (!text::isValidUsername(name)) return page(404, "Not found", "<h1>No such call link</h1>");
    // The escaped form goes into the HTML body and the app link. The title gets the raw name
    // because page() escapes titles itself.
    std::string n = text::htmlEscape(name);
    return page(200, "Call " + name + " on Tavrello",
                "<h1>Call " + n + "</h1><p>" + n + " invites you to a live word-by-word text call on Tavrello.</p>"
                "<p><a class=\"button\" href=\"tavrello://" + n + "\">Call " + n + " now</a></p>"
                "<p>Nothing happens? <a href=\"" + text::htmlEscape(publicUrl_) +
                "/download.html\">Install Tavrello</a> first, then come back to this page.</p>");
  }

  // The text after the avatar prefix goes to the avatar store, which either names a file or
  // refuses. A refusal, or a file that cannot be opened, gives the same 404 page.
  constexpr std::string_view avatarPrefix = AvatarFiles::kPublicPrefix;
  if (path.rfind(avatarPrefix, 0) == 0) {
    auto file = avatars_.fileFor(std::string_view(path).substr(avatarPrefix.size()));
    if (!file) return page(404, "Not found", "<h1>Not found</h1>");
    std::ifstream in(*file, std::ios::binary);
    if (!in) return page(404, "Not found", "<h1>Not found</h1>");
    HttpResponse r;
    // Only a ".png" extension gives image/png; every other file is labelled image/jpeg.
    r.contentType = file->extension() == ".png" ? "image/png" : "image/jpeg";
    // The whole file is read into memory as the body, with no size limit applied here.
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Names are never reused, so the image behind one never changes.
    r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    return r;
  }
  return page(404, "Not found", "<h1>Not found</h1><p>There is nothing at this address.</p>");
}

}  // namespace tavrello::server
