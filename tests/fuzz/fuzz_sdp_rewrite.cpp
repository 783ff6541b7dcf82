// The description rewrite: whatever the engine's text holds, the rewritten description has the
// fixed lines in the fixed order, and nothing taken from the input can add or split a line.
#include <QStringList>

#include <cstdlib>

#include "core/services/webrtc_service.h"
#include "peer_fakes.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the factory and the service are built once and shared by every run of the target.
  static tavrello::fuzz::IdleFactory factory;
  static tavrello::WebRTCService service{factory, {}};
  // data[0] is read below, so empty input returns before it; a one-byte input gives an empty
  // engine text and still must produce the full fixed layout.
  if (size == 0) return 0;
  const bool isOffer = data[0] & 1;
  const QString engineSdp = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const QString sdp = service._createSdp(engineSdp, isOffer);
  // A trailing line feed is required and any carriage return fails, so nothing from the input can
  // bring a '\r' into the output.
  if (!sdp.endsWith(QLatin1Char('\n')) || sdp.contains(QLatin1Char('\r'))) std::abort();
  // Dropping the final '\n' before splitting keeps the split from giving an empty last element, so
  // the count below is the number of lines.
  const QStringList lines = sdp.chopped(1).split(QLatin1Char('\n'));
  static const char* const kPrefixes[] = {"v=0", "o=- ", "s=-", "t=0 0", "a=group:BUNDLE 0", "a=extmap-allow-mixed",
                                          "a=msid-semantic: WMS", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                          "c=IN IP4 0.0.0.0", "a=ice-ufrag:", "a=ice-pwd:", "a=ice-options:trickle",
                                          "a=fingerprint:", "a=setup:", "a=mid:0", "a=sctp-port:5000", "a=max-message-size:"};
  // Exactly 17 lines, one per prefix, in this order; an input line that got through, or a value
  // split in two, would change the count.
  if (lines.size() != static_cast<qsizetype>(std::size(kPrefixes))) std::abort();
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!lines[i].startsWith(QLatin1String(kPrefixes[i]))) std::abort();
  }
  // Indices 9 and 10 are the ice-ufrag and ice-pwd entries of kPrefixes; they must carry exactly
  // what the extractor reads from the same engine text, with nothing appended.
  const auto [ufrag, pwd] = tavrello::WebRTCService::_extractIceCredentials(engineSdp);
  if (lines[9] != QStringLiteral("a=ice-ufrag:") + ufrag || lines[10] != QStringLiteral("a=ice-pwd:") + pwd) std::abort();
  return 0;
}
