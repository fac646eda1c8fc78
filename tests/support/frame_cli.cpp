// Frames messages read from standard input and prints one verdict line
// for each, for a comparison with another HTTP implementation.  Each
// message comes as a line "request LENGTH" or "response METHOD LENGTH"
// and then LENGTH bytes; the verdict is one of
//   accept END    a whole message of END bytes (a body that runs until
//                 close ends with the bytes)
//   raw END       a switch or a tunnel: the raw stream begins at END
//   refuse WHY    a bad or too large head, a request line the request-line
//                 rules reject, a length fault, a body fault; WHY names it:
//                 "too-large", or "line:", "head:", "length:" or "body:"
//                 and the page's message or the fault's text with dashes
//                 for blanks
//   nothttp       a response that is not HTTP, passed on as it is
//   incomplete    the bytes end before the message does
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "http/body_framer.hpp"
#include "http/message_length.hpp"
#include "http/request_line.hpp"
#include "support/framed_message.hpp"

namespace {

std::string dashed(const char* text)
{
    std::string out(text);
    for (char& c : out)
        if (c == ' ')
            c = '-';
    return out;
}

std::string verdict(const Framed& framed)
{
    switch (framed.outcome) {
    case FRAMED_ACCEPT:
        if (framed.kind == BODY_SWITCH || framed.kind == BODY_TUNNEL)
            return "raw " + std::to_string(framed.body_start);
        return "accept " + std::to_string(framed.end);
    case FRAMED_INCOMPLETE: return "incomplete";
    case FRAMED_NOT_HTTP: return "nothttp";
    case FRAMED_TOO_LARGE: return "refuse too-large";
    case FRAMED_BAD_HEAD:
        return "refuse head:" + dashed(head_fault_text(static_cast<HeadFault>(framed.fault)));
    case FRAMED_BAD_LENGTH:
        return "refuse length:" +
               dashed(framing_fault_text(static_cast<FramingFault>(framed.fault)));
    case FRAMED_BAD_BODY:
        return "refuse body:" + dashed(frame_fault_text(static_cast<FrameFault>(framed.fault)));
    }
    return "?";
}

// The verdict of the request-line rules on a request whose head is
// complete, as the relay judges it before anything else; REQUEST_OK for
// an incomplete head.
RequestVerdict line_verdict(const std::string& bytes)
{
    auto head = std::make_unique<MessageHead>();
    HeadScan scan = head_scan_start();
    if (parse_head(bytes.data(), bytes.size(), MESSAGE_REQUEST, scan, *head) != HEAD_COMPLETE)
        return REQUEST_OK;
    std::string line(head->start_line);
    return parse_request_line(line.c_str()).verdict;
}

} // namespace

int main()
{
    std::string side;
    while (std::cin >> side) {
        std::string method;
        if (side == "response")
            std::cin >> method;
        size_t length = 0;
        if (!(std::cin >> length) || std::cin.get() != '\n')
            return 2;
        std::string bytes(length, '\0');
        if (!std::cin.read(bytes.data(), static_cast<std::streamsize>(length)))
            return 2;
        MessageSide s = side == "response" ? MESSAGE_RESPONSE : MESSAGE_REQUEST;
        // Cut the bytes as a slow peer would, so the comparison also covers
        // resuming.
        Framed framed = frame_message(bytes, s, method, 7);
        RequestVerdict line = s == MESSAGE_REQUEST ? line_verdict(bytes) : REQUEST_OK;
        if (line != REQUEST_OK)
            std::cout << "refuse line:" << dashed(reject_message(line)) << '\n';
        else
            std::cout << verdict(framed) << '\n';
    }
    return 0;
}
