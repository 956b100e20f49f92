// Tag store throughput under contention and the cost of loading a project.
//
//   getValue / setValue: several threads on one variable (they contend for
//   its mutex) and on one variable each (no contention); a scaled read,
//   which also locks and reads its reference.
//   LoadProject10k: initializeVariableByXML of 8,000 plain, 1,000 scaled and
//   1,000 bit variables; counters report the heap held by the loaded
//   registry and the growth of the process's peak resident set on the
//   first load.
#include "tagstore/ScaledVariables.h"
#include "tagstore/TagStore.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using Poco::Dynamic::Var;

namespace {

// Upper bound on the variables of their own that threads can get; the benchmarks below use at most
// 8 of them.
constexpr int kMaxThreads = 64;

struct Variables {
    // scaled is given the address of raw, so raw has to stay declared before it: members are
    // constructed in declaration order and destroyed in reverse, which keeps the reference alive
    // for as long as scaled exists.
    Variables() : shared(6, 2, int32_t(0)), raw(5, 1, uint16_t(2048)), scaled(&raw, 2, 0.0f)
    {
        for (int i = 0; i < kMaxThreads; ++i)
            separate.push_back(std::make_unique<AnyVariable>(6, 2, int32_t(0)));
        scaled.setScaling(0, 4095, 0, 100);
    }
    AnyVariable shared;
    std::vector<std::unique_ptr<AnyVariable>> separate;
    VirtualVariable raw;
    ScaleVariable scaled;
};

// Built on the first call. Initialization of a function-local static runs exactly once even when
// several benchmark threads arrive together, so they need no lock here.
Variables& variables()
{
    static Variables all;
    return all;
}

// The modulo keeps the index inside the vector: threads 0 to 63 each get a variable of their own,
// while a thread 64 would share with thread 0 and bring contention back.
AbstractVariable& sharedOrOwn(const benchmark::State& state, bool shared)
{
    if (shared)
        return variables().shared;
    return *variables().separate[state.thread_index() % kMaxThreads];
}

void getValue(benchmark::State& state, bool shared)
{
    // Looked up before the timed loop, so the loop measures the variable's call and not the
    // lookup.
    AbstractVariable& variable = sharedOrOwn(state, shared);
    Var value;
    unsigned short quality = 0;
    for (auto _ : state) {
        variable.getValue(value, quality);
        // Keeps the compiler from discarding a read whose result nobody uses.
        benchmark::DoNotOptimize(value);
    }
    // Each thread reports its own iterations and the library adds them up, so the rate is that of
    // all threads together.
    state.SetItemsProcessed(state.iterations());
}

void setValue(benchmark::State& state, bool shared)
{
    AbstractVariable& variable = sharedOrOwn(state, shared);
    Var value = int32_t(state.thread_index());
    unsigned short quality = QUALITY_GOOD;
    for (auto _ : state)
        variable.setValue(value, quality);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetValue_OneVariable(benchmark::State& state) { getValue(state, true); }
void BM_GetValue_VariablePerThread(benchmark::State& state) { getValue(state, false); }
void BM_SetValue_OneVariable(benchmark::State& state) { setValue(state, true); }
void BM_SetValue_VariablePerThread(benchmark::State& state) { setValue(state, false); }

// All threads read the same scaled variable, and through it the same raw one, so this measures
// contention too.
void BM_GetValue_Scaled(benchmark::State& state)
{
    Var value;
    unsigned short quality = 0;
    for (auto _ : state) {
        variables().scaled.getValue(value, quality);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

// Runs with 1, 2, 4 and 8 threads. Wall-clock time is needed for the rates because a thread
// blocked on a mutex uses hardly any CPU time.
BENCHMARK(BM_GetValue_OneVariable)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_GetValue_VariablePerThread)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SetValue_OneVariable)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SetValue_VariablePerThread)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_GetValue_Scaled)->ThreadRange(1, 8)->UseRealTime();

// A project folder of 10,000 variables, written once and removed at exit.
class Project {
public:
    Project()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern must end in them and
        // live in a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tagstore-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        // File names are appended directly, hence the trailing slash.
        dir_ = pattern + "/";

        std::ofstream tags(dir_ + "TagStore.xml");
        tags << "<DataTable>\n";
        // Types cycle through 1 to 11: Tag10 gets type 11 and Tag11 type 1 again.
        for (int i = 0; i < 8000; ++i)
            tags << "<Data><Identifier>" << i % 2 << "</Identifier><NameId>Tag" << i << "</NameId><Type>"
                 << 1 + i % 11 << "</Type><Access>2</Access><DefaultValue>" << i
                 << "</DefaultValue><Description>variable " << i << "</Description></Data>\n";
        tags << "</DataTable>\n";

        std::ofstream scaled(dir_ + "ScaleTagStore.xml");
        scaled << "<ScaleDataTable>\n";
        for (int i = 0; i < 1000; ++i)
            scaled << "<ScaleData><NameId>Scaled" << i << "</NameId><Access>2</Access><ReferenceVariable>Tag" << i
                   << "</ReferenceVariable><OriginalMin>0</OriginalMin><OriginalMax>4095</OriginalMax>"
                      "<TargetMin>0</TargetMin><TargetMax>100</TargetMax><OffsetValue>0</OffsetValue></ScaleData>\n";
        scaled << "</ScaleDataTable>\n";

        std::ofstream bits(dir_ + "BitwiseTagStore.xml");
        bits << "<BitwiseDataTable>\n";
        // Bits refer to Tag1000 to Tag1999 and the scaled variables to Tag0 to Tag999, so no tag
        // serves both. Bit17, for example, reads Tag1017 with shift 1.
        for (int i = 0; i < 1000; ++i)
            bits << "<BitwiseData><NameId>Bit" << i << "</NameId><Access>1</Access><ReferenceVariable>Tag"
                 << 1000 + i << "</ReferenceVariable><BitShift>" << i % 16 << "</BitShift></BitwiseData>\n";
        bits << "</BitwiseDataTable>\n";
    }
    ~Project() { std::filesystem::remove_all(dir_); }

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// A high-water mark, in KiB on Linux: it does not fall when memory is freed.
long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_LoadProject10k(benchmark::State& state)
{
    // The library may call this function several times; the statics keep one project and one
    // baseline for all calls. The project comes first so that writing its files is not counted as
    // growth.
    static Project project;
    static const long peakBefore = peakRssKiB();

    // Must precede the heap reading, or variables left by an earlier call would count towards the
    // baseline.
    removeAllVariable();
    const size_t heapBefore = mallinfo2().uordblks;
    for (auto _ : state) {
        if (!initializeVariableByXML(project.dir().c_str()))
            state.SkipWithError("the project did not load");
    }
    // Taken before the names are collected, so that their copies do not count as heap held by the
    // registry.
    const size_t heapHeld = mallinfo2().uordblks - heapBefore;
    std::vector<std::string> names;
    getVariableAllNames(names);
    state.counters["variables"] = static_cast<double>(names.size());
    state.counters["heap_held_KiB"] = static_cast<double>(heapHeld) / 1024.0;
    state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakRssKiB() - peakBefore);
    removeAllVariable();
}

BENCHMARK(BM_LoadProject10k)->Unit(benchmark::kMillisecond);

}  // namespace
