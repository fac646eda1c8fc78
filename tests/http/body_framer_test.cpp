// The body framer's interface: one framer for every kind of body, what a
// close means for each, and what it answers once the message is over.
// Where chunked bodies end and what they may hold is in the framing table.
#include <gtest/gtest.h>

#include <string>

#include "http/body_framer.hpp"

namespace {

FrameStep feed(BodyFramer& framer, const std::string& bytes)
{
    return body_framer_feed(framer, bytes.data(), bytes.size());
}

} // namespace

TEST(BodyFramer, EveryKindOfBody)
{
    BodyFramer none = body_framer_start({BODY_NONE, FRAMING_OK, 0});
    EXPECT_TRUE(body_framer_done(none));
    FrameStep step = feed(none, "next request");
    EXPECT_EQ(step.status, FRAME_DONE);
    EXPECT_EQ(step.used, 0u);

    BodyFramer length = body_framer_start({BODY_LENGTH, FRAMING_OK, 5});
    step = feed(length, "hel");
    EXPECT_EQ(step.status, FRAME_MORE);
    EXPECT_EQ(step.used, 3u);
    EXPECT_FALSE(body_framer_close_ends(length));
    step = feed(length, "lonext");
    EXPECT_EQ(step.status, FRAME_DONE);
    EXPECT_EQ(step.used, 2u);
    EXPECT_TRUE(body_framer_close_ends(length));
    // Once over, nothing more belongs to the message.
    step = feed(length, "more");
    EXPECT_EQ(step.status, FRAME_DONE);
    EXPECT_EQ(step.used, 0u);

    EXPECT_TRUE(body_framer_done(body_framer_start({BODY_LENGTH, FRAMING_OK, 0})));

    for (uint8_t kind : {BODY_UNTIL_CLOSE, BODY_SWITCH, BODY_TUNNEL}) {
        SCOPED_TRACE(kind);
        BodyFramer raw = body_framer_start({kind, FRAMING_OK, 0});
        step = feed(raw, "0\r\n\r\nanything");
        EXPECT_EQ(step.status, FRAME_MORE);
        EXPECT_EQ(step.used, 13u);
        EXPECT_TRUE(body_framer_close_ends(raw));
        EXPECT_FALSE(body_framer_done(raw));
    }
}

TEST(BodyFramer, ChunkedCloseAndFault)
{
    BodyFramer chunked = body_framer_start({BODY_CHUNKED, FRAMING_OK, 0});
    EXPECT_EQ(feed(chunked, "5\r\nhel").status, FRAME_MORE);
    // A close inside the coding cuts the message short.
    EXPECT_FALSE(body_framer_close_ends(chunked));
    FrameStep step = feed(chunked, "lo\r\nx");
    EXPECT_EQ(step.status, FRAME_BAD);
    EXPECT_EQ(step.used, 4u); // "lo" and the CR LF; the "x" is no chunk size
    EXPECT_EQ(chunked.fault, FRAME_FAULT_SIZE);
    EXPECT_STREQ(frame_fault_text(FRAME_FAULT_SIZE), "bad chunk size");
    EXPECT_FALSE(body_framer_close_ends(chunked));
    EXPECT_FALSE(body_framer_done(chunked));
    step = feed(chunked, "0\r\n\r\n");
    EXPECT_EQ(step.status, FRAME_BAD);
    EXPECT_EQ(step.used, 0u);
}
