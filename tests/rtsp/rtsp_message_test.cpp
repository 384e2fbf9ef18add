// Control messages: request bytes as cameras read them, replies as real
// servers write them (GStreamer, Axis- and Hikvision-style headers), the
// URL rule, Digest answers against Python's hashlib.
#include "rtsp/rtsp_message.h"
#include "tests/evidence/shell_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using P = RtspProtocol;

TEST(rtsp_message, UrlsSplitIntoCredentialsHostPortAndPath) {
  // user|password|host|port|path, or nothing for a refused URL.
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp://cam.local/live", "||cam.local|554|/live"},
      {"rtsp://admin:@10.0.0.5:8554/a/b?x=1", "admin||10.0.0.5|8554|/a/b?x=1"},
      {"rtsp://u_1:p2@host:99", "u_1|p2|host|99|"},
      {"camera rtsp://h:abc/x trailing", "||h|554|"},  // no number: default port
      {"rtsp://admin:pa.ss@host/x", "||admin|554|"},   // '.' breaks the credentials
      {"rtsp://admin:pa!ss@host/x", "||admin|554|"},
      {"http://host/x", ""},
      {"rtsp://", ""},
      {"rtsp://h:0/x", ""},
      {"rtsp://h:65536/x", ""},
      {"rtsp://h:99999999999999999999/x", ""},
      {"rtsp://@rtsp://h2:7", "||h2|7|"},  // the search goes on past a failed match
  };
  for (const auto& [url, want] : cases) {
    std::string user = "?", password = "?", host = "?", path = "?";
    unsigned port = 1;
    const bool ok = P::ParseRtspUrl(url, user, password, host, port, path);
    EXPECT_EQ(ok, *want != 0) << url;
    // Nothing changes on failure.
    EXPECT_EQ(ok ? user + "|" + password + "|" + host + "|" + std::to_string(port) + "|" + path : host,
              ok ? want : "?") << url;
  }
}

// The requests up to GET_PARAMETER are checked as a camera reads them, from
// the control client on a socket; TEARDOWN goes out only at the end.
TEST(rtsp_message, RequestsCarryTheirLinesInOrder) {
  EXPECT_EQ(P::BuildRequest(P::Method::Teardown, "rtsp://h/x", 6, "", "S"),
            "TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 6\r\nSession: S\r\n\r\n");
  EXPECT_EQ(P::BuildRequest(P::Method::Describe, "rtsp://h/x", 2, "Authorization: Basic YTpi\r\n", ""),
            "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic YTpi\r\nUser-Agent: MERIVOLTA\r\n"
            "Accept: application/sdp\r\n\r\n");
}

TEST(rtsp_message, AuthorizationLinesMatchIndependentDigests) {
  EXPECT_EQ(P::AuthorizationLine(P::AuthBasic, "admin", "admin", "", "", P::Method::Describe, "u"),
            "Authorization: Basic YWRtaW46YWRtaW4=\r\n");
  EXPECT_EQ(P::AuthorizationLine(P::AuthNone, "a", "b", "", "", P::Method::Describe, "u"), "");
  const std::string uri = "rtsp://127.0.0.1:8554/test";
  for (auto method : {P::Method::Describe, P::Method::Setup}) {
    const auto py = evtest::run(
        "/usr/bin/python3 -c 'import hashlib,sys; m=lambda s: hashlib.md5(s.encode()).hexdigest(); "
        "print(m(m(\"admin:GStreamer:pw\") + \":0123abcd:\" + m(sys.argv[1] + \":\" + sys.argv[2])), end=\"\")' " +
        std::string(P::MethodName(method)) + " " + uri);
    ASSERT_EQ(py.status, 0) << py.output;
    const std::string want = py.output;
    EXPECT_EQ(P::AuthorizationLine(P::AuthDigest, "admin", "pw", "GStreamer", "0123abcd", method, uri),
              "Authorization: Digest username=\"admin\", realm=\"GStreamer\", nonce=\"0123abcd\", uri=\"" + uri +
                  "\", response=\"" + want + "\"\r\n");
  }
}

TEST(rtsp_message, StatusLinesAndSetupReplies) {
  const std::pair<const char*, int> statuses[] = {
      {"RTSP/1.0 200 OK\r\n\r\n", 200},         {"junk\r\nRTSP/1.0  404 Not Found\r\n", 404},
      {"RTSP/1.0 200\r\n", -1},                  {"HTTP/1.1 200 OK\r\n", -1},
      {"RTSP/1.0 99999999999 X\r\n", 0x7FFFFFFF}, {"", -1}};
  for (const auto& [text, status] : statuses) {
    P::Response r;
    ASSERT_EQ(r.ParseResponse(text), status >= 0) << text;
    if (status == 0x7FFFFFFF) {
      EXPECT_GT(r.status, 999u);
    } else if (status >= 0) {
      EXPECT_EQ(r.status, static_cast<unsigned>(status));
    }
  }

  struct Setup {
    const char* text;
    const char* session;
    const char* source;
    unsigned rtp, rtcp;
  };
  const Setup setups[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=8000-8001;server_port=5000-5001;"
       "ssrc=1A2B\r\nSession: Xoz.6j7H3BsH.Qi2;timeout=60\r\n\r\n",
       "Xoz.6j7H3BsH.Qi2", "", 5000, 5001},
      {"RTSP/1.0 200 OK\r\nsession:  1234 \r\ntransport: RTP/AVP;source=10.1.2.3;server_port=6970-6971\r\n\r\n",
       "1234", "10.1.2.3", 6970, 6971},
      {"RTSP/1.0 200 OK\r\nSession: 77\r\nTransport: RTP/AVP;unicast;client_port=8000-8001\r\n\r\n", "77", "", 0, 0},
      {"RTSP/1.0 200 OK\r\nTransport: RTP/AVP;server_port=70000-70001\r\n\r\n", "", "", 0, 0},
  };
  for (const auto& c : setups) {
    P::SetupResponse r;
    ASSERT_TRUE(r.ParseResponse(c.text)) << c.text;
    EXPECT_EQ(r.sessionId + "|" + r.source + "|" + std::to_string(r.serverRtpPort) + "-" + std::to_string(r.serverRtcpPort),
              std::string(c.session) + "|" + c.source + "|" + std::to_string(c.rtp) + "-" + std::to_string(c.rtcp));
  }
  P::SetupResponse timed;
  ASSERT_TRUE(timed.ParseResponse(setups[0].text));
  EXPECT_EQ(timed.timeout, 60u);
}

std::string summary(const P::DescribeResponse::Media& m) {
  return std::to_string(m.type) + " " + std::to_string(m.payloadType) + " codec " + std::to_string(int(m.codec)) + " " +
         std::to_string(m.frameRate) + " " + std::to_string(m.frameSize[1]) + "x" + std::to_string(m.frameSize[2]) + " " +
         m.control + " sps " + std::to_string(m.sps.size()) + " pps " + std::to_string(m.pps.size());
}

TEST(rtsp_message, DescribeRepliesGiveChallengesBaseAndMedia) {
  P::DescribeResponse d;
  ASSERT_TRUE(d.ParseResponse("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Dig\", "
                              "nonce=\"n1\"\r\nWWW-Authenticate: Basic realm=\"Bas\"\r\n\r\n"));
  EXPECT_EQ(d.status, 401u);
  EXPECT_EQ(d.authType, P::AuthBasic);
  EXPECT_EQ(d.realm, "Bas");
  ASSERT_TRUE(d.ParseResponse("RTSP/1.0 401 Unauthorized\r\nwww-authenticate: Digest nonce=\"a,b\", "
                              "stale=FALSE, realm=\"IP Camera(2)\"\r\n\r\n"));
  EXPECT_EQ(d.authType, P::AuthDigest);
  EXPECT_EQ(d.realm, "IP Camera(2)");
  EXPECT_EQ(d.nonce, "a,b");

  // GStreamer's reply: session-level control, audio first, parameter sets.
  ASSERT_TRUE(d.ParseResponse(
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Base: rtsp://h:8554/test/\r\n"
      "Content-Location: rtsp://other/\r\nContent-Length: 300\r\n\r\nv=0\r\ns=Session\r\na=control:*\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100\r\na=control:stream=1\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=framerate:25\r\na=framesize:96 1920-1080\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKpY1QPAET8s3AQEBAg==,aM4xsg==;profile-level-id=42002a\r\n"
      "a=control:stream=0\r\nm=video 0 RTP/AVP 26\r\n"));
  EXPECT_EQ(d.baseUrl, "rtsp://h:8554/test/");
  EXPECT_EQ(d.contentLocation, "rtsp://other/");
  EXPECT_EQ(d.contentType, "application/sdp");
  EXPECT_TRUE(d.hasSessionControl);
  EXPECT_EQ(d.sessionControl, "");
  // Payload type 26 without rtpmap is JPEG; texts carry over to later media.
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_EQ(summary(d.media[0]), "1 97 codec 0 0 0x0 stream=1 sps 0 pps 0");
  EXPECT_EQ(summary(d.media[1]), "2 96 codec 1 25 1920x1080 stream=0 sps 16 pps 4");
  EXPECT_EQ(summary(d.media[2]).substr(0, 18), "2 26 codec 2 0 0x0");
  EXPECT_EQ(d.media[2].control, "stream=0");
  EXPECT_EQ(d.media[1].sps[0], 0x67);
  EXPECT_EQ(d.media[1].pps, "\x68\xce\x31\xb2");

  // GStreamer's JPEG payloader names sizes beyond 2040 pixels this way (its
  // RTP/JPEG headers then say 0).
  ASSERT_TRUE(d.ParseResponse("RTSP/1.0 200 OK\r\n\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
                              "a=x-dimensions:2592,2048\r\n"));
  ASSERT_EQ(d.media.size(), 1u);
  EXPECT_EQ(summary(d.media[0]).substr(0, 24), "2 26 codec 2 0 2592x2048");

  // A set that is no Base64 is absent; Content-Location alone is the base.
  ASSERT_TRUE(d.ParseResponse("RTSP/1.0 200 OK\r\nContent-Location: rtsp://h/a\r\n\r\na=control:rtsp://h/a\r\n"
                              "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z0I!,aM4=\r\n"));
  EXPECT_EQ(d.baseUrl, "rtsp://h/a");
  ASSERT_EQ(d.media.size(), 1u);
  EXPECT_EQ(d.media[0].sps, "");
  EXPECT_EQ(d.media[0].pps, "\x68\xce");
  EXPECT_EQ(d.media[0].control, "rtsp://h/a");
  EXPECT_EQ(d.sessionControl, "rtsp://h/a");
  EXPECT_FALSE(d.ParseResponse("no status\r\nm=video 0 RTP/AVP 96\r\n"));
  EXPECT_TRUE(d.media.empty());
}

TEST(rtsp_message, ControlUrlsResolveAgainstTheBase) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"rtsp://h:8554/test/", "stream=0", "rtsp://h:8554/test/stream=0"},
      {"rtsp://h/test", "trackID=1", "rtsp://h/trackID=1"},
      {"rtsp://h/test/", "", "rtsp://h/test/"},
      {"rtsp://h/test/", "rtsp://other/x", "rtsp://other/x"},
      {"rtsp://h/a/b?q=1", "/abs", "rtsp://h/abs"},
      {"rtsp://h", "t", "rtsp://h/t"},
  };
  for (const auto& [base, ref, want] : cases) EXPECT_EQ(P::ResolveUrl(base, ref), want) << base << " + " << ref;
}

TEST(rtsp_message, CommunicationLogEndsTextsInABlankLineUpToItsCap) {
  std::string log;
  P::AppendCommunicationLog(log, "abc");
  EXPECT_EQ(log, "abc");
  P::AppendCommunicationLog(log, "OPTIONS x");
  P::AppendCommunicationLog(log, "RTSP/1.0 200 OK\r\n");
  EXPECT_EQ(log, "abcOPTIONS x\r\n\r\nRTSP/1.0 200 OK\r\n\r\n");
  log.assign(P::kCommunicationLogCap + 1, 'x');
  P::AppendCommunicationLog(log, "more text");
  EXPECT_EQ(log.size(), P::kCommunicationLogCap + 1);
}

}  // namespace
