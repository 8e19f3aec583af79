#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace vesk::test
{
    // A snippet and what it gives: either the text of its result or, for an
    // expected error, a text that the error must contain.
    struct Snippet
    {
        const char* code;
        const char* expected;
        bool isError = false;
    };

    inline Snippet Fails(const char* code, const char* errorPart) { return {code, errorPart, true}; }

    // Runs each snippet in turn in state, anything with Run(code) giving the
    // result's text or "error: " and the error's (LuaHarness, say).
    template <typename State>
    void ExpectSnippets(State& state, std::initializer_list<Snippet> snippets)
    {
        for (const Snippet& s : snippets)
        {
            const std::string result = state.Run(s.code);
            if (s.isError)
            {
                EXPECT_EQ(result.rfind("error: ", 0), 0u) << s.code << " gave " << result;
                EXPECT_NE(result.find(s.expected), std::string::npos) << s.code << " gave " << result;
            }
            else
                EXPECT_EQ(result, s.expected) << s.code;
        }
    }
}
