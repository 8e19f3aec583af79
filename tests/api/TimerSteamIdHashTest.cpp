/*
 * Drives the Timer, SteamId and hash classes from Lua through one harness per test. Each
 * ExpectSnippets entry pairs a chunk with the text its result must read as, and each Fails entry
 * gives the chunk and text its error must contain. Readings that depend on elapsed time are
 * checked only as ranges and orderings, so a slow machine cannot fail them.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::LuaHarness;

    // A Timer counts from its construction and takes no arguments; passing one fails overload
    // resolution.
    TEST(TimerScript, ReadsElapsedTime)
    {
        LuaHarness harness;
        ExpectSnippets(harness, {
            {"local t = Timer() return t:GetSeconds() >= 0 and t:GetSeconds() < 5", "true"},
            // The later reading is the larger: hours first, so that time
            // passing between the calls cannot fail the comparison.
            {"local t = Timer() local h = t:GetHours() return h <= t:GetSeconds() / 3600 + 1e-9", "true"},
            {"local t = Timer() local m = t:GetMicroseconds() return t:GetMilliseconds() >= m / 1000", "true"},
            {"local t = Timer() local x = 0 for i = 1, 1e6 do x = x + i end t:Restart() return t:GetMinutes() < 1",
             "true"},
            {"return Timer().__type", "Timer"},
            Fails("return Timer(1)", "overload"),
        });
    }

    // The text form and the numeric form of an id build equal objects, and each can be read back
    // as the other.
    TEST(SteamIdScript, ParsesComparesAndFormats)
    {
        LuaHarness harness;
        // The largest id checked comes back as a string holding every digit, not as a Lua number.
        ExpectSnippets(harness, {
            {"return SteamId('STEAM_0:1:1') == SteamId('76561197960265731')", "true"},
            {"return SteamId('STEAM_0:1:1') == SteamId('76561197960265733')", "false"},
            {"return SteamId('STEAM_0:1:1').id", "76561197960265731"},
            {"return SteamId('76561197960265731').string", "STEAM_0:1:1"},
            {"local s = SteamId('76561197960265731') return tostring(s) == s.string", "true"},
            {"return type(SteamId('18446744073709551615').id)", "string"},
            {"return SteamId('18446744073709551615').id", "18446744073709551615"},
            {"return SteamId('STEAM_0:1:1').__type", "SteamId"},
            Fails("return SteamId('steam_0:1:1')", "Runtime Error: Failed to extract SteamID parts"),
            Fails("return SteamId('x')", "Failed to extract SteamID parts"),
            Fails("return SteamId(5, 6)", "overload"),
        });
    }

    // Covers one-shot ComputeHash and incremental Update and Final on each class.
    TEST(HashScript, DigestsOfEveryByte)
    {
        LuaHarness harness;
        // In these C++ literals the doubled backslash reaches Lua as a zero-byte escape, so the
        // hashed input has a zero byte inside it and hashing must use its full length, not stop at
        // that byte. A second Final with nothing updated gives a digest that differs from the
        // first, and Restart clears the digest so reading it raises again.
        ExpectSnippets(harness, {
            {"return MD5.ComputeHash('')", "d41d8cd98f00b204e9800998ecf8427e"},
            {"return MD5.ComputeHash('a\\0b')", "70350f6027bce3713f6b76473084309b"},
            {"return SHA1.ComputeHash('abc')", "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {"return SHA256.ComputeHash('abc')", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"local h = SHA256() h:Update('ab') h:Update('c') h:Final() return h.digest",
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"local h = SHA256() h:Update('abc') h:Final() h:Final() return h.digest",
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            // Update after Final starts a new message; the old digest stays until the next Final.
            {"local h = MD5() h:Final() h:Update('a\\0b') local old = h.digest h:Final() return old .. ' ' .. h.digest",
             "d41d8cd98f00b204e9800998ecf8427e 70350f6027bce3713f6b76473084309b"},
            {"local h = SHA1() h:Update('x') h:Restart() h:Update('abc') h:Final() return h.digest",
             "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {"return MD5().__type .. SHA1().__type .. SHA256().__type", "MD5SHA1SHA256"},
            Fails("return MD5().digest", "Runtime Error: You need to call Final() before accessing the digest."),
            Fails("local h = SHA1() h:Final() h:Restart() return h.digest",
                  "You need to call Final() before accessing the digest."),
            Fails("return SHA256.ComputeHash({})", "overload"),
        });
    }
}
