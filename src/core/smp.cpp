/*
 * Runs a game-tree search on several threads: the caller's thread drives the main searcher, and
 * each helper thread runs a command loop around a searcher of its own. The pool talks to a helper
 * through a one-slot mailbox guarded by a mutex and one condition variable, so a dispatch has to
 * be matched by a wait before the next command. Settings travel the same way and are changed
 * between searches. During a search the threads share the transposition table, the stop flags and
 * the node counter; afterwards the helpers are stopped, their results collected and, outside YBWC
 * and MultiPV, one thread's line is chosen by mate score or vote.
 */
#include "smp.h"

#include "eval.h"
#include "movegen.h"

#include <algorithm>
#include <string>

namespace velmar {

namespace {

// Scores at or above this are wins by mate, beyond any tablebase win.
constexpr int32_t MATE_WIN_MIN = SCORE_TB_WIN + 1;

// The deepest line a helper can search needs under 1 MiB (about 4 KB of frames per ply up to
// ply 128); 16 MiB leaves room for sanitizer builds. (64 MiB stacks, torn down with every pool
// rebuild, made ThreadSanitizer report use-after-free that ASan and valgrind do not confirm.)
constexpr size_t HELPER_STACK_BYTES = 16u << 20;

// The result is a view into the caller's text, so it must not outlive it. Text that is all blanks
// comes back empty.
std::string_view trim_ascii(std::string_view s) {
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return.
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The tablebase reaches a searcher once the search can use one; until then the worker keeps it.
template <typename Eval>
void give_tablebase(Searcher<Eval>& searcher, const std::shared_ptr<const Tablebase>& tablebase,
                    const TbUse& use) {
    // The test depends on Eval, so a searcher type without set_tablebase selects the other branch
    // at compile time instead of failing to build.
    if constexpr (requires { searcher.set_tablebase(tablebase); }) {
        searcher.set_tablebase(tablebase);
        searcher.set_tb_use(use);
    } else {
        (void)tablebase;
        (void)use;
    }
}

// The helper thread's own state: its searcher lives here, not in the pool.
template <typename Eval>
struct HelperContext {
    std::shared_ptr<WorkerShared<Eval>> shared;
    std::unique_ptr<Searcher<Eval>> searcher;
    // Kept in step with the searcher by spawn() and the SetTablebase command.
    std::shared_ptr<const Tablebase> tablebase;
    TbUse tb_use;
};

// Returns with the mutex still held, so the caller can go on to wait on the condition variable
// without a gap in which the state could change.
template <typename Eval>
std::unique_lock<std::mutex> lock_unpoisoned(WorkerShared<Eval>& shared) {
    std::unique_lock lock(shared.mutex);
    if (shared.poisoned) fatal("helper thread died");
    return lock;
}

// Only a Search command yields a result; every other kind falls through to an empty optional,
// which wait() hands back as it is. Payloads are moved out of cmd, so a command can be executed
// once.
template <typename Eval>
std::optional<SearchResult> execute(HelperContext<Eval>& ctx, WorkerCmd<Eval>& cmd) {
    Searcher<Eval>& searcher = *ctx.searcher;
    if (auto* search = std::get_if<worker::Search>(&cmd)) {
        // No limits: the helper runs until a stop flag is raised or it reaches the last depth.
        SearchLimits limits;
        limits.infinite = true;
        limits.searchmoves = std::move(search->root_moves);
        limits.start = search->start;
        // The shared node budget still binds a helper, although it has no clock of its own to
        // watch.
        limits.pool_nodes = search->pool_nodes;
        limits.pool_threads = search->pool_threads;
        return searcher.search(limits, search->root, InfoSink{});  // an empty sink: no report
    }
    if (auto* help = std::get_if<worker::HelpSplits>(&cmd)) {
        // Blocks for the whole YBWC search, until the pool is set inactive or a stop flag is
        // raised.
        searcher.help_splits(*help->pool);
    } else if (auto* set = std::get_if<worker::SetTable>(&cmd)) {
        searcher.set_table(std::move(set->table));
    } else if (auto* set_tb = std::get_if<worker::SetTablebase>(&cmd)) {
        ctx.tablebase = std::move(set_tb->tablebase);
        ctx.tb_use = set_tb->use;
        give_tablebase(searcher, ctx.tablebase, ctx.tb_use);
    } else if (auto* set_busy = std::get_if<worker::SetBusyMoves>(&cmd)) {
        searcher.set_busy_moves(std::move(set_busy->busy));
    } else if (auto* set_pool = std::get_if<worker::SetYbwcPool>(&cmd)) {
        searcher.set_ybwc_pool(std::move(set_pool->pool));
    } else if (auto* set_eval = std::get_if<worker::SetEvaluator<Eval>>(&cmd)) {
        searcher.set_evaluator(std::move(set_eval->eval));
    } else if (std::holds_alternative<worker::Clear>(cmd)) {
        searcher.clear();
    }
    return std::nullopt;
}

// The command loop of one helper thread.
template <typename Eval>
void* helper_main(void* arg) {
    // Takes ownership of the context that spawn() released to this thread, so it is freed on every
    // way out of the loop.
    std::unique_ptr<HelperContext<Eval>> ctx(static_cast<HelperContext<Eval>*>(arg));
    // A second reference, because ctx is destroyed on Quit while the mutex and condition variable
    // are still needed to publish the end of the command.
    std::shared_ptr<WorkerShared<Eval>> shared = ctx->shared;
    for (;;) {
        std::optional<WorkerCmd<Eval>> cmd;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->pending.has_value(); });
            cmd = std::move(shared->pending);
            // A moved-from optional still holds a value. Without the reset the next pass would see
            // has_value() and run an emptied command.
            shared->pending.reset();
        }
        const bool quit = std::holds_alternative<worker::Quit>(*cmd);
        std::optional<SearchResult> result;
        bool died = false;
        if (quit) {
            ctx.reset();  // the searcher and every shared pointer go before the pool joins
        } else {
            // The command runs without the mutex, so the pool can post or wait meanwhile. An
            // exception leaving a thread's start function would end the process here, so it is
            // turned into the poisoned flag, which the pool reports on its next dispatch or wait.
            try {
                result = execute(*ctx, *cmd);
            } catch (...) {
                died = true;
            }
        }
        {
            // Result, busy and poisoned change under one lock, so a waiter that sees busy cleared
            // also sees the matching result or the failure.
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->busy = false;
            shared->poisoned = died;
        }
        shared->wake.notify_all();
        if (quit || died) return nullptr;
    }
}

}  // namespace

// Case and surrounding blanks don't matter: " LazySMP " becomes "lazysmp" and gives LAZY. Unknown
// text gives nothing, leaving the choice of a fallback to the caller.
std::optional<SmpMode> parse_smp_mode(std::string_view text) {
    std::string s(trim_ascii(text));
    // Lowercases ASCII letters by hand, so the result doesn't depend on the locale.
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (s == "lazy" || s == "lazysmp") return SmpMode::LAZY;
    if (s == "ybwc") return SmpMode::YBWC;
    if (s == "abdada") return SmpMode::ABDADA;
    return std::nullopt;
}

// ABDADA is the default branch, so a mode added to the enum would print as ABDADA until it gets
// its own case.
const char* display_name(SmpMode mode) {
    switch (mode) {
    case SmpMode::LAZY: return "Lazy";
    case SmpMode::YBWC: return "YBWC";
    default: return "ABDADA";
    }
}

// Helpers without a move or a completed iteration are left out; main is a candidate
// unconditionally, so the list is never empty. A mate win decides at once, otherwise the moves are
// voted on.
SearchResult pick_best_thread(const SearchResult& main, const std::vector<SearchResult>& helpers) {
    std::vector<const SearchResult*> candidates{&main};
    for (const SearchResult& h : helpers)
        if (!h.best.is_null() && h.depth > 0) candidates.push_back(&h);
    if (candidates.size() == 1) return main;

    // The highest mate score wins, whatever the depth or the votes; on equal scores the later
    // candidate is taken.
    const SearchResult* mate = nullptr;
    for (const SearchResult* c : candidates)
        if (c->score >= MATE_WIN_MIN && (!mate || c->score >= mate->score)) mate = c;
    if (mate) return *mate;

    // Votes are measured from the lowest score, which keeps every weight positive even when all
    // scores are negative.
    int32_t lowest = candidates[0]->score;
    for (const SearchResult* c : candidates) lowest = std::min(lowest, c->score);
    // A candidate's vote sums depth * (score - lowest + 10) over all threads that chose the same
    // move. With A at depth 10 score 20, B at depth 10 score 30 and B at depth 9 score 25, the
    // lowest is 20: A gets 10*10 = 100, B gets 10*20 + 9*15 = 335. The 10 lets the lowest-scoring
    // thread count too.
    auto vote = [&](const SearchResult& c) {
        int64_t sum = 0;
        for (const SearchResult* t : candidates)
            if (t->best == c.best) sum += int64_t(t->depth) * (int64_t(t->score) - lowest + 10);
        return sum;
    };
    const SearchResult* best = candidates[0];
    int64_t best_vote = vote(*best);
    for (size_t i = 1; i < candidates.size(); ++i) {
        const SearchResult* c = candidates[i];
        const int64_t v = vote(*c);
        // Threads with the same move have equal votes, so the depth test picks the deepest line
        // among them. On a full tie the earlier candidate stays, which favours main.
        if (v > best_vote || (v == best_vote && c->depth > best->depth)) {
            best = c;
            best_vote = v;
        }
    }
    return *best;
}

// True when the last first-line PV shown differs from the result to be played, as happens when a
// helper's line was chosen. A result without a PV is compared by its first move alone.
bool needs_played_line(const std::vector<Move>& last_pv, const SearchResult& played) {
    if (played.best.is_null()) return false;
    if (played.pv.empty()) return last_pv.empty() || last_pv[0] != played.best;
    return played.pv != last_pv;
}

// The tablebase is handed over before the thread exists, so no command is needed for it. After
// pthread_create succeeds the context belongs to the new thread and must not be touched here.
template <typename Eval>
std::unique_ptr<HelperWorker<Eval>>
HelperWorker<Eval>::spawn(int number, std::unique_ptr<Searcher<Eval>> searcher,
                          std::shared_ptr<const Tablebase> tablebase, const TbUse& tb_use) {
    std::unique_ptr<HelperWorker> worker(new HelperWorker());
    worker->shared_ = std::make_shared<WorkerShared<Eval>>();
    give_tablebase(*searcher, tablebase, tb_use);
    auto* ctx =
        new HelperContext<Eval>{worker->shared_, std::move(searcher), std::move(tablebase), tb_use};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, HELPER_STACK_BYTES);
    const int rc = pthread_create(&worker->thread_, &attr, &helper_main<Eval>, ctx);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("spawn helper thread");
    // Linux allows 15 characters in a thread name, which leaves eight digits after "helper-".
    const std::string name = "helper-" + std::to_string(number);
    pthread_setname_np(worker->thread_, name.c_str());
    return worker;
}

// The join waits for a command still in progress, so a running search must already have been told
// to stop.
template <typename Eval>
HelperWorker<Eval>::~HelperWorker() {
    post(worker::Quit{}, false);  // a dead helper has already left its loop
    pthread_join(thread_, nullptr);
}

// The mailbox holds one command: posting again before the helper has picked up the last one would
// replace it.
template <typename Eval>
void HelperWorker<Eval>::post(WorkerCmd<Eval> cmd, bool check_poison) {
    {
        std::lock_guard lock(shared_->mutex);
        if (check_poison && shared_->poisoned) fatal("helper thread died");
        shared_->pending = std::move(cmd);
        // Set together with pending, so a wait() right after a dispatch can't mistake the helper
        // for idle before it has woken up.
        shared_->busy = true;
        shared_->result.reset();
    }
    // Both sides sleep on the same condition variable with different predicates, hence notify_all
    // here and in the helper loop.
    shared_->wake.notify_all();
}

template <typename Eval>
void HelperWorker<Eval>::dispatch(WorkerCmd<Eval> cmd) {
    post(std::move(cmd), true);
}

// Blocks until the posted command has finished and takes its result out, so a result can be
// collected once.
template <typename Eval>
std::optional<SearchResult> HelperWorker<Eval>::wait() {
    std::unique_lock lock = lock_unpoisoned(*shared_);
    shared_->wake.wait(lock, [&] { return !shared_->busy; });
    if (shared_->poisoned) fatal("helper thread died");
    std::optional<SearchResult> result = std::move(shared_->result);
    shared_->result.reset();
    return result;
}

// Members are initialised in declaration order, so main_ has to be declared ahead of table_ and
// stop_: it copies both pointers before they are moved from.
template <typename Eval>
ThreadPool<Eval>::ThreadPool(Eval eval, std::shared_ptr<TranspositionTable> table,
                             std::shared_ptr<std::atomic<bool>> stop)
    : main_(std::make_unique<Searcher<Eval>>(std::move(eval), table, stop)),
      table_(std::move(table)), stop_(std::move(stop)),
      helper_stop_(std::make_shared<std::atomic<bool>>(false)),
      nodes_(std::make_shared<std::atomic<uint64_t>>(0)) {
    main_->set_thread_index(0);
    main_->set_shared_nodes(nodes_);
}

template <typename Eval>
ThreadPool<Eval>::~ThreadPool() {
    // Last helper first, mirroring creation.
    while (!helpers_.empty()) helpers_.pop_back();
}

// Waiting on each helper means that on return no searcher uses the old table any more. The setters
// below follow the same pattern and, like this one, belong between searches.
template <typename Eval>
void ThreadPool<Eval>::set_table(std::shared_ptr<TranspositionTable> table) {
    table_ = table;
    main_->set_table(table);
    for (auto& h : helpers_) {
        h->dispatch(worker::SetTable{table});
        h->wait();
    }
}

template <typename Eval>
void ThreadPool<Eval>::set_tablebase(std::shared_ptr<const Tablebase> tablebase, const TbUse& use) {
    tablebase_ = tablebase;
    tb_use_ = use;
    give_tablebase(*main_, tablebase_, tb_use_);
    for (auto& h : helpers_) {
        h->dispatch(worker::SetTablebase{tablebase, use});
        h->wait();
    }
}

// Only records the choice; search_threads() takes the YBWC path when a split pool is set, not by
// looking at the mode.
template <typename Eval>
void ThreadPool<Eval>::set_mode(SmpMode mode, bool abdada) {
    mode_ = mode;
    abdada_ = abdada;
}

template <typename Eval>
void ThreadPool<Eval>::set_busy_moves(std::shared_ptr<BusyMoves> busy) {
    main_->set_busy_moves(busy);
    for (auto& h : helpers_) {
        h->dispatch(worker::SetBusyMoves{busy});
        h->wait();
    }
}

template <typename Eval>
void ThreadPool<Eval>::set_ybwc_pool(std::shared_ptr<YbwcPool> pool) {
    ybwc_ = pool;
    main_->set_ybwc_pool(pool);
    for (auto& h : helpers_) {
        h->dispatch(worker::SetYbwcPool{pool});
        h->wait();
    }
}

// Helpers keep searching a single line. The pool's own copy of the count decides whether a
// helper's result may replace main's.
template <typename Eval>
void ThreadPool<Eval>::set_multipv(int lines) {
    multipv_ = lines;
    main_->set_multipv(lines);
}

template <typename Eval>
void ThreadPool<Eval>::set_helper_count(size_t count) {
    while (helpers_.size() > count) helpers_.pop_back();
    // A new helper starts from a copy of main's evaluator and the pool's current table and
    // tablebase. Numbers start at 1 because main is thread 0.
    while (helpers_.size() < count) {
        const int number = int(helpers_.size()) + 1;
        auto searcher = std::make_unique<Searcher<Eval>>(Eval(main_->evaluator()), table_, stop_);
        searcher->set_thread_index(number);
        searcher->set_helper_stop(helper_stop_);
        searcher->set_shared_nodes(nodes_);
        helpers_.push_back(
            HelperWorker<Eval>::spawn(number, std::move(searcher), tablebase_, tb_use_));
    }
}

template <typename Eval>
void ThreadPool<Eval>::clear() {
    // The shared table is cleared once here, since a searcher's clear() leaves it alone.
    table_->clear();
    main_->clear();
    for (auto& h : helpers_) {
        h->dispatch(worker::Clear{});
        h->wait();
    }
}

// Available for the network evaluator only. Every searcher gets its own NnueEval built from the
// same network pointer.
template <typename Eval>
template <typename E>
requires std::is_same_v<E, NnueEval>
void ThreadPool<Eval>::set_network(std::shared_ptr<const Network> network) {
    main_->set_evaluator(NnueEval(network));
    for (auto& h : helpers_) {
        h->dispatch(worker::SetEvaluator<NnueEval>{NnueEval(network)});
        h->wait();
    }
}

template <typename Eval>
PoolResult ThreadPool<Eval>::search(const SearchLimits& limits, const Position& root,
                                    const InfoSink& report) {
    if (!report) return search_threads(limits, root, report);
    std::vector<Move> last_pv;
    const InfoSink tracked = [&](const IterationInfo& info) {
        if (info.multipv == 1) last_pv = info.pv;
        report(info);
    };
    PoolResult out = search_threads(limits, root, tracked);
    // Without this extra line, the last PV printed could disagree with the move played when
    // another thread's result was chosen. It goes straight to report, as last_pv is no longer
    // needed.
    if (needs_played_line(last_pv, out.reported)) main_->report_result(out.reported, report);
    return out;
}

template <typename Eval>
PoolResult ThreadPool<Eval>::search_threads(const SearchLimits& given, const Position& root,
                                            const InfoSink& report) {
    // Reset before any thread starts, because the counter is shared by all of them and ends up as
    // the reported total.
    nodes_->store(0, std::memory_order_relaxed);
    // Before any thread probes: a table file cut since the last search fails its table.
    if (tablebase_) tablebase_->check_files();
    SearchLimits limits = given;
    limits.pool_threads = uint32_t(helpers_.size() + 1);
    PoolResult out;
    if (helpers_.empty()) {
        out.main = main_->search(limits, root, report);
        out.reported = out.main;
        return out;
    }

    // YBWC: helpers only work at the main thread's splits, and only its answer counts.
    if (ybwc_) {
        helper_stop_->store(false);
        // The pool must be active before the helpers are dispatched, as help_splits() returns once
        // it finds it inactive.
        ybwc_->set_active(true);
        for (auto& h : helpers_) h->dispatch(worker::HelpSplits{ybwc_});
        out.main = main_->search(limits, root, report);
        // Both signals come before the waits below; helpers leave help_splits() only on one of
        // them, so waiting first would block.
        helper_stop_->store(true);
        ybwc_->set_active(false);
        for (auto& h : helpers_) h->wait();
        out.reported = out.main;
        out.reported.nodes = nodes_->load(std::memory_order_relaxed);
        return out;
    }

    // Every helper gets the same root moves as the main thread. ABDADA searches like Lazy SMP;
    // its busy-move table, when present, is already in every searcher.
    MoveList legal;
    generate_all(root, legal);
    const std::vector<Move> root_moves =
        restrict_root_moves(std::vector<Move>(legal.begin(), legal.end()), limits.searchmoves);
    // Lowered before the dispatch, since it is still raised from the previous search and would end
    // the helpers at once.
    helper_stop_->store(false);
    for (auto& h : helpers_)
        h->dispatch(
            worker::Search{root, root_moves, limits.start, limits.pool_nodes, limits.pool_threads});

    out.main = main_->search(limits, root, report);

    // Main has finished, by time, nodes, depth or stop; helpers have no clock, so they must be
    // told before they are waited for.
    helper_stop_->store(true);
    std::vector<SearchResult> results;
    results.reserve(helpers_.size());
    for (auto& h : helpers_)
        if (std::optional<SearchResult> r = h->wait()) results.push_back(*r);

    // With several lines, or when main has no move, main's own result stands.
    out.reported =
        multipv_ == 1 && !out.main.best.is_null() ? pick_best_thread(out.main, results) : out.main;
    // Replaces the chosen thread's own count with the total of all threads. The relaxed load is
    // enough: each wait() has synchronised with its helper through the mutex.
    out.reported.nodes = nodes_->load(std::memory_order_relaxed);
    return out;
}

// The template bodies live here rather than in the header, so another evaluator type needs its own
// instantiations in this list.
template class HelperWorker<PstEval>;
template class HelperWorker<NnueEval>;
template class ThreadPool<PstEval>;
template class ThreadPool<NnueEval>;
// Instantiating the class doesn't instantiate its member templates, so set_network needs a line of
// its own.
template void ThreadPool<NnueEval>::set_network<NnueEval>(std::shared_ptr<const Network>);

}  // namespace velmar
