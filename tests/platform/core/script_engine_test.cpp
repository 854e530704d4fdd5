/*
 * Runs small scripts in the embedded engine and checks what crosses between them and the host.
 * Scripts hand values out through emit and functions through keep; the tests then read what was
 * recorded or call a kept function by its id. Values travel as JSON in both directions, and a
 * failure on either side comes back as an error message. The later tests press on the limits for
 * time and memory and on calls from several threads, and check that the engine still works
 * afterwards.
 */
#include "platform/core/script_engine.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::script;
using nlohmann::json;

namespace {

// An engine with `emit(x)` that records the JSON form of an object argument, or else the
// text of the argument, and `keep(fn)` that keeps a callable for Engine::call.
struct Harness {
  std::shared_ptr<Engine> engine;
  std::vector<json> seen;
  std::vector<FunctionId> kept;

  // The native functions capture this, so a Harness has to stay where it was built for as long as
  // its engine may run scripts.
  explicit Harness(EngineOptions options = {}) {
    auto made = Engine::create(options);
    EXPECT_TRUE(made) << made.error().message;
    engine = *made;
    EXPECT_TRUE(engine->defineFunction("emit", [this](NativeCall& c) -> std::optional<json> {
      // The map form is tried first and text is the fallback, so an array or a function is
      // recorded as text, not as JSON.
      if (auto m = c.map(0)) {
        seen.push_back(*m);
      } else {
        seen.push_back(c.text(0));
      }
      return std::nullopt;
    }));
    EXPECT_TRUE(engine->defineFunction("keep", [this](NativeCall& c) -> std::optional<json> {
      // The id is stored only if the argument can be called, and the script learns the outcome
      // from the returned boolean.
      if (auto id = c.keep(0)) kept.push_back(*id);
      return c.isCallable(0);
    }));
  }
};

TEST(ScriptEngine, ValuesCrossBothWaysAsTheirJsonForm) {
  Harness h;
  // The script only hands over a function. The spot reaches it later through call, which shows
  // that a kept function outlives the run that created it.
  ASSERT_TRUE(h.engine->run("keep(function (s) { emit(s); emit(s.codename); emit(s.tags.length);"
                            " emit(typeof s.id); emit(s.nested.flag); });", "t.js"));
  ASSERT_EQ(h.kept.size(), 1u);
  json spot = {{"id", 7}, {"codename", "Alte Mühle"}, {"lat", 51.25}, {"tags", {1, "a", nullptr}},
               {"nested", {{"flag", true}}}};
  ASSERT_TRUE(h.engine->call(h.kept[0], spot));
  ASSERT_EQ(h.seen.size(), 5u);
  EXPECT_EQ(h.seen[0], spot);
  EXPECT_TRUE(h.seen[0]["id"].is_number_integer());  // integral stays integral, 51.25 stays fractional
  EXPECT_TRUE(h.seen[0]["lat"].is_number_float());
  EXPECT_EQ(h.seen[1], "Alte Mühle");
  // Numbers and booleans passed to emit arrive as text, hence "3" for the length of the three tags
  // and "true" for the flag.
  EXPECT_EQ(h.seen[2], "3");
  EXPECT_EQ(h.seen[3], "number");
  EXPECT_EQ(h.seen[4], "true");
}

TEST(ScriptEngine, TextAndMapOfArguments) {
  Harness h;
  struct Case {
    const char* expr;
    json want;
  } cases[] = {
      {"emit()", "undefined"},
      {"emit(undefined)", "undefined"},
      {"emit(null)", "null"},
      {"emit(5)", "5"},
      {"emit(1.5)", "1.5"},
      {"emit([1, 2])", "1,2"},  // an array is no map
      {"emit(function f() {})", "function f() { [ecmascript code] }"},
      {"emit({toString: function () { return 'x'; }, a: 1})", json{{"a", 1}}},
      {"emit({a: undefined, b: [undefined]})", json{{"b", {nullptr}}}},
  };
  // Map arguments follow the rules of JSON.stringify: members that are functions or undefined
  // vanish, while undefined inside an array becomes null.
  for (const auto& c : cases) {
    h.seen.clear();
    ASSERT_TRUE(h.engine->run(c.expr, "t.js")) << c.expr;
    ASSERT_EQ(h.seen.size(), 1u) << c.expr;
    EXPECT_EQ(h.seen[0], c.want) << c.expr;
  }
  // The script compares the results of keep itself and throws on a mismatch, which makes run fail.
  EXPECT_TRUE(h.engine->run("if (keep(5) !== false || keep(function(){}) !== true) throw 1;", "t.js"));
}

TEST(ScriptEngine, ErrorsCarryTheTextOfWhatWasThrown) {
  Harness h;
  // A C++ exception from a native function must not pass through the engine as it is; its what()
  // text becomes the script's error message.
  ASSERT_TRUE(h.engine->defineFunction("hostFails", [](NativeCall&) -> std::optional<json> {
    throw std::runtime_error("disk on fire");
  }));
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"var = ;", "SyntaxError"},
      {"throw new Error('boom');", "Error: boom"},
      {"throw 'plain';", "plain"},
      {"undefinedThing();", "ReferenceError"},
      {"hostFails();", "disk on fire"},
      {"emit({toJSON: function () { throw new TypeError('no json'); }});", "TypeError: no json"},
  };
  // The wanted text is searched for inside the message, as the engine may add to it. The toJSON
  // case fails while emit converts its argument, so errors raised during a conversion are covered
  // too.
  for (const auto& c : cases) {
    auto st = h.engine->run(c.source, "t.js");
    ASSERT_FALSE(st) << c.source;
    EXPECT_NE(st.error().message.find(c.want), std::string::npos) << c.source << " -> " << st.error().message;
  }
  // A host failure is an ordinary script error: the script may catch it.
  ASSERT_TRUE(h.engine->run("try { hostFails(); } catch (e) { emit(e.message); }", "t.js"));
  EXPECT_EQ(h.seen.back(), "disk on fire");
}

TEST(ScriptEngine, EndlessScriptsAreInterruptedAndTheEngineStaysUsable) {
  Harness h(EngineOptions{.runLimit = std::chrono::milliseconds(300)});
  const char* endless[] = {
      "for (;;) {}",
      // Catching the interruption does not help: it is raised again until the run ends.
      "for (;;) { try { for (;;) {} } catch (e) {} }",
      "keep(function () { while (true) {} });",
  };
  for (const char* src : endless) {
    auto start = std::chrono::steady_clock::now();
    auto st = h.engine->run(src, "t.js");
    // The first two sources never end, so run itself reports the time-out. The third run only
    // stores a function, and its endless loop starts with this call, which shows that the limit
    // holds for call as well.
    if (!h.kept.empty()) st = h.engine->call(h.kept.back(), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << src;
    EXPECT_NE(st.error().message.find("execution timeout"), std::string::npos) << st.error().message;
    // Leaves ten times the run limit of 300 ms for slow machines, yet still catches a script that
    // was not stopped.
    EXPECT_LT(took, std::chrono::seconds(3)) << src;
  }
  ASSERT_TRUE(h.engine->run("emit('alive');", "t.js"));
  EXPECT_EQ(h.seen.back(), "alive");
}

TEST(ScriptEngine, MemoryCapFailsInsideTheScript) {
  // 8 shifted by 20 bits is 8388608 bytes, or 8 MiB.
  const std::size_t cap = 8u << 20;
  Harness h(EngineOptions{.memoryCap = cap, .runLimit = std::chrono::milliseconds(1000)});
  // Garbage on every step: near the cap each allocation collects first, which would keep
  // the script busy long past its time limit if the limit did not stop allocations too.
  auto start = std::chrono::steady_clock::now();
  // Joining 100000 empty slots gives 99999 characters, and the appended length makes each string
  // different, so equal strings cannot share storage. The cap or the time limit may end the loop;
  // either counts as the expected failure.
  auto st = h.engine->run("var a = []; for (;;) a.push(new Array(100000).join('x') + a.length);", "t.js");
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_LE(h.engine->memoryInUse(), cap);
  // The script sees the failure as an error it can catch, and goes on afterwards.
  ASSERT_TRUE(h.engine->run("a = null; var s = new Array(100000).join('y'), b = [];"
                            "try { for (;;) b.push(s + b.length); }"
                            " catch (e) { b = null; emit(String(e)); }",
                            "t.js"));
  // The script drops both arrays before it needs memory again: a before the second loop, and b in
  // the catch block before the message text is built.
  EXPECT_NE(h.seen.back().get<std::string>().find("alloc failed"), std::string::npos) << h.seen.back();
  ASSERT_TRUE(h.engine->run("emit(new Array(1000).join('z').length);", "t.js"));
  EXPECT_EQ(h.seen.back(), "999");
}

TEST(ScriptEngine, ACallbackArgumentRunsBeforeTheNativeReturns) {
  Harness h;
  std::vector<std::string> results;
  ASSERT_TRUE(h.engine->defineObject(
      "host", {{"ask", [&](NativeCall& c) -> std::optional<json> {
                  // callArg runs the script's function while the native call is still open and
                  // returns its outcome as a status. An exception in the callback therefore ends
                  // up in results and does not break off the outer script.
                  auto st = c.callArg(1, json{{"data", c.text(0)}});
                  results.push_back(st ? "ok" : st.error().message);
                  return std::nullopt;
                }}}));
  ASSERT_TRUE(h.engine->run("var order = [];"
                            "host.ask('q', function (r) { order.push(r.data); });"
                            "order.push('after');"
                            "host.ask('t', function () { throw new Error('cb broke'); });"
                            "host.ask('n');"
                            "emit(order.join(','));",
                            "t.js"));
  // "q" stands before "after", so the callback had finished when ask returned. The third ask
  // passes no function and gets an error instead of a crash.
  EXPECT_EQ(h.seen.back(), "q,after");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "ok");
  EXPECT_NE(results[1].find("cb broke"), std::string::npos);
  EXPECT_EQ(results[2], "not callable");
}

TEST(ScriptEngine, EntriesFromManyThreadsAreSerialised) {
  Harness h;
  // Reading n, spinning and only then writing v + 1 leaves a wide gap. If two calls overlapped,
  // both would read the same n and one step would be lost.
  ASSERT_TRUE(h.engine->run("var n = 0; keep(function () { var v = n; for (var i = 0; i < 50; i++) {} n = v + 1; });"
                            "keep(function () { emit(n); });",
                            "t.js"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(h.engine->call(h.kept[0], nullptr));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(h.engine->call(h.kept[1], nullptr));
  // 4 threads with 250 calls each make exactly 1000, and any lost step gives less.
  EXPECT_EQ(h.seen.back(), "1000");
}

}  // namespace
