/* Start-up and shutdown: the steps that must come after others, and the
 * runner that stops exactly the steps that started, in the reverse order. */
#include "core/vshm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StartupSteps, OrdersThatMatterHold)
{
    size_t count = 0;
    const vshm_step *steps = vshm_steps(&count);
    auto index = [&](const char *name) {
        for (size_t k = 0; k < count; k++)
            if (std::string(steps[k].name) == name)
                return (int)k;
        ADD_FAILURE() << "no step " << name;
        return -1;
    };
    const struct {
        const char *before, *after, *why;
    } cases[] = {
        {"schedule", "people export", "the people export divides daily means by the opening hours it reads"},
        {"page table", "platform", "the platform opens the web and parameter pages from the table"},
        {"platform", "frame size", "everything after reads parameters"},
        {"store", "reporters", "the reporters send what the store holds"},
        {"reporters", "push", "Push is a reporter of the framework"},
        {"store", "queue events", "the events read the regions' live values"},
        {"buffers", "service pages", "the pages read the analysis buffers"},
        {"capture", "loop state", "the loop reads frames from the capture"},
    };
    for (const auto &c : cases)
        EXPECT_LT(index(c.before), index(c.after)) << c.before << " before " << c.after << ": " << c.why;

    for (size_t k = 0; k < count; k++) {
        EXPECT_NE(steps[k].start, nullptr) << steps[k].name;
        for (size_t j = k + 1; j < count; j++)
            EXPECT_NE(std::string(steps[k].name), steps[j].name);
    }
}

/* Fake steps that write what they do into the log; the one named in
 * `failing` fails. "b" has nothing to undo. */
struct fake_run {
    std::vector<std::string> log;
    std::string failing;
};

template <char N> int fake_start(void *ctx)
{
    fake_run *r = (fake_run *)ctx;
    r->log.push_back(std::string("start ") + N);
    return r->failing == std::string(1, N) ? 1 : 0;
}

template <char N> void fake_stop(void *ctx)
{
    ((fake_run *)ctx)->log.push_back(std::string("stop ") + N);
}

void fake_between(void *ctx, int status)
{
    ((fake_run *)ctx)->log.push_back("run " + std::to_string(status));
}

TEST(StartupSteps, ShutdownUndoesTheStartedStepsInTheReverseOrder)
{
    const vshm_step steps[] = {
        {"a", fake_start<'a'>, fake_stop<'a'>},
        {"b", fake_start<'b'>, nullptr},
        {"c", fake_start<'c'>, fake_stop<'c'>},
        {"d", fake_start<'d'>, fake_stop<'d'>},
    };
    const struct {
        const char *failing;
        int status;
        std::vector<std::string> log;
    } cases[] = {
        {"", 0, {"start a", "start b", "start c", "start d", "run 0", "stop d", "stop c", "stop a"}},
        /* A failed step's undo runs too: it cleans up a start that failed halfway. */
        {"c", 1, {"start a", "start b", "start c", "run 1", "stop c", "stop a"}},
        {"a", 1, {"start a", "run 1", "stop a"}},
    };
    for (const auto &c : cases) {
        fake_run run;
        run.failing = c.failing;
        EXPECT_EQ(vshm_run_steps(steps, 4, &run, fake_between), c.status) << c.failing;
        EXPECT_EQ(run.log, c.log) << c.failing;
    }
}

} // namespace
