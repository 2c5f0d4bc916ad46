/*
 * Checks how an Error joins its step texts, keeps its chain of causes and carries a kind, and how
 * a Result holds either a value or an Error. Two of the tests are tables: their rows give an
 * error, or the steps to build one, beside the text, depth or kinds expected of it. The rest
 * compare single errors and results directly, including what is left of a kind after an error has
 * been stored in a Result and copied out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorWrapping, ReadsStepColonCauseAndKeepsTheCause) {
    struct Case {
        // Must hold at least one step: front() is read unconditionally, and size() - 1 would wrap
        // round on an empty vector.
        std::vector<std::string> steps;  // innermost first
        std::string expected;
    };
    const Case cases[] = {
        {{"connection refused"}, "connection refused"},
        {{"connection refused", "connect session bus"}, "connect session bus: connection refused"},
        {{"No such interface", "CreateSession"}, "CreateSession: No such interface"},
        {{"denied", "Start", "newRemoteDesktop"}, "newRemoteDesktop: Start: denied"},
        {{"", "step"}, "step: "},
    };
    for (const auto& c : cases) {
        Error e(c.steps.front());
        // Wraps outwards from the root: "denied" becomes "Start: denied", then "newRemoteDesktop:
        // Start: denied". The result is assigned over the error just wrapped, so the chain must
        // not depend on e keeping its old value.
        for (size_t i = 1; i < c.steps.size(); ++i)
            e = Error::wrap(c.steps[i], e);
        EXPECT_EQ(e.message(), c.expected);
        EXPECT_EQ(e.root().message(), c.steps.front()) << c.expected;
        // Counts links, not errors: a lone step gives 0, three steps give 2.
        size_t depth = 0;
        for (const Error* p = &e; p->cause() != nullptr; p = p->cause())
            ++depth;
        EXPECT_EQ(depth, c.steps.size() - 1) << c.expected;
    }
}

TEST(ErrorWrapping, FromErrnoNamesTheCallAndTheSystemText) {
    EXPECT_EQ(Error::fromErrno("open", ENOENT).message(), "open: No such file or directory");
}

TEST(ErrorKinds, SurviveWrappingAndLeaveTheTextAlone) {
    struct Case {
        Error error;
        // Only wrap() puts the cause's text in the message; the last row passes "why" as a cause
        // to the constructor and still reads "unexpected EOF".
        std::string message;
        ErrorKind kind;                // of the outermost error
        // is() searches the causes too, whereas kind() looks at the outermost error alone.
        // Wrapping eof without a kind gives Other, yet is(EndOfStream) holds.
        std::vector<ErrorKind> is;     // what is() finds
        std::vector<ErrorKind> isNot;  // what it does not
    };
    const Error eof("EOF", ErrorKind::EndOfStream);
    const Error timeout("i/o timeout", ErrorKind::TimedOut);
    const Case cases[] = {
        {Error("boom"),
         "boom",
         ErrorKind::Other,
         {},
         {ErrorKind::EndOfStream, ErrorKind::TimedOut}},
        {eof, "EOF", ErrorKind::EndOfStream, {ErrorKind::EndOfStream}, {ErrorKind::TimedOut}},
        {Error::wrap("read", eof),
         "read: EOF",
         ErrorKind::Other,
         {ErrorKind::EndOfStream},
         {ErrorKind::UnexpectedEndOfStream}},
        {Error::wrap("waiting", Error::wrap("read", timeout)),
         "waiting: read: i/o timeout",
         ErrorKind::Other,
         {ErrorKind::TimedOut},
         {ErrorKind::Closed}},
        {Error::wrap("tls handshake", timeout, ErrorKind::Handshake),
         "tls handshake: i/o timeout",
         ErrorKind::Handshake,
         {ErrorKind::Handshake, ErrorKind::TimedOut},
         {ErrorKind::EndOfStream}},
        {Error("use of closed connection", ErrorKind::Closed),
         "use of closed connection",
         ErrorKind::Closed,
         {ErrorKind::Closed},
         {ErrorKind::TimedOut}},
        {Error("unexpected EOF", Error("why"), ErrorKind::UnexpectedEndOfStream),
         "unexpected EOF",
         ErrorKind::UnexpectedEndOfStream,
         {ErrorKind::UnexpectedEndOfStream},
         {ErrorKind::EndOfStream}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        for (ErrorKind k : c.is)
            EXPECT_TRUE(c.error.is(k)) << c.message << " is kind " << static_cast<int>(k);
        for (ErrorKind k : c.isNot)
            EXPECT_FALSE(c.error.is(k)) << c.message << " is not kind " << static_cast<int>(k);
    }
    // A copy and a stored result keep the kind.
    Result<int> failed = Error::wrap("reading the screen size", eof);
    Error copy = failed.error();
    EXPECT_TRUE(copy.is(ErrorKind::EndOfStream));
    // The root is the original eof, so its own kind() answers here, though the wrapper around it
    // is Other.
    EXPECT_EQ(copy.root().kind(), ErrorKind::EndOfStream);
    EXPECT_EQ(Error::fromErrno("open", ENOENT).kind(), ErrorKind::Other);
}

TEST(ResultValue, CarriesEitherAValueOrAnError) {
    Result<int> good = 7;
    // Stops the test before the value is dereferenced if there is none.
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    Result<int> bad = Error("boom");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "boom");
    EXPECT_EQ(errorText(bad), "boom");
    // errorText() also accepts a success, for which it gives a fixed text.
    EXPECT_EQ(errorText(good), "<nil>");

    Result<void> fine;
    EXPECT_TRUE(fine.ok());
    Result<void> failed = Error::wrap("listen", Error("address in use"));
    EXPECT_EQ(failed.error().message(), "listen: address in use");
}

}  // namespace
}  // namespace qv
