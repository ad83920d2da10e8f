// A clang plugin that checks, on the compiler's AST, that no blocking lock is held where a
// coroutine can run or suspend on the thread that holds it (see base/lock.hpp).
//
// A lock is a local object of a scoped-capability class (vz::Lock, vz::SharedLock). Within each
// function body (each lambda body on its own), the plugin follows the statements in order and
// keeps the set of locks that may be held: a lock is held from its declaration to the end of its
// scope, except after a call of its unlock() that every path to the point has passed without a
// later lock(). At a branch the sets of its paths are joined (held on any path counts as held);
// loop bodies are followed twice. With a lock held, these are errors:
//   - a co_await or co_yield;
//   - a call of a spawner: a function declared VZ_SPAWNS (spawn_detached, block_on, ...),
//     boost::asio::co_spawn or boost::asio::dispatch, or a plain (not coroutine) function or
//     lambda of this translation unit whose body calls a spawner (at any depth), also as a
//     constructor;
//   - a call of a callback: a std::function's or std::move_only_function's call operator, a
//     call through a function pointer, or a lambda whose body calls a spawner or such a callback
//     (not in a function declared VZ_CALLBACKS_UNDER_LOCK);
//   - a lambda that calls a spawner passed to a call.
// Also errors, with or without a lock:
//   - a plain function first declared in a header whose body calls a spawner but which is not
//     declared VZ_SPAWNS there (so that its callers in every translation unit see it), or an
//     override that spawns where the method it overrides is not VZ_SPAWNS;
//   - a std:: mutex or lock type (std::mutex, std::lock_guard, std::unique_lock, ...) in the
//     project's code: only the annotated types are followed.
// Code in system headers (the libraries) is not looked at. asio::post and asio::defer are not
// spawns: they never run the handler before they return.
//
// Not seen: a destructor that spawns (destructors run implicitly); a callback handed to a function
// of another translation unit that calls it at once (only a lambda that spawns is caught when
// passed); the caller's locks inside a function that a locked caller calls (that function's
// spawns make it a spawner, but its callback calls and awaits are checked only against its own
// locks); a lock kept elsewhere than in a local (a std::optional<vz::Lock>, a member); templates
// that nothing instantiates.
#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/Attr.h>
#include <clang/AST/DeclCXX.h>
#include <clang/AST/ExprCXX.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/AST/StmtCXX.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace clang;

namespace {

constexpr const char* kSpawnsAnnotation = "vz::spawns";

bool has_annotation(const Decl* d, llvm::StringRef annotation) {
    for (const auto* a : d->specific_attrs<AnnotateAttr>())
        if (a->getAnnotation() == annotation) return true;
    return false;
}

bool has_spawns_attr(const Decl* d) { return has_annotation(d, kSpawnsAnnotation); }

// The declaration whose annotations count: the first declaration of the function, or of the
// template (or class template member) it was instantiated from.
const FunctionDecl* declared_as(const FunctionDecl* fd) {
    if (const FunctionDecl* pattern = fd->getTemplateInstantiationPattern()) fd = pattern;
    return fd->getFirstDecl();
}

bool is_declared_spawner(const FunctionDecl* fd) {
    if (!fd) return false;
    if (has_spawns_attr(declared_as(fd))) return true;
    if (const FunctionTemplateDecl* t = fd->getPrimaryTemplate())
        if (has_spawns_attr(t->getTemplatedDecl()->getFirstDecl())) return true;
    const std::string name = fd->getQualifiedNameAsString();
    return name == "boost::asio::co_spawn" || name == "boost::asio::dispatch" || name == "asio::co_spawn" ||
           name == "asio::dispatch";
}

// The plain functions of this translation unit whose bodies spawn, directly or through other
// such functions (found before the checks run).
std::set<const FunctionDecl*> inferred_spawners;

bool is_spawner(const FunctionDecl* fd) {
    return fd && (is_declared_spawner(fd) || inferred_spawners.count(fd->getCanonicalDecl()));
}

bool is_lock_type(QualType t) {
    if (t.isNull() || t->isReferenceType() || t->isPointerType()) return false;
    const auto* rd = t->getAsCXXRecordDecl();
    return rd && rd->hasAttr<ScopedLockableAttr>();
}

const char* banned_std_type(QualType t) {
    t = t.getNonReferenceType();
    while (t->isPointerType() || t->isArrayType())
        t = t->isPointerType() ? t->getPointeeType() : QualType(t->getArrayElementTypeNoTypeQual(), 0);
    const auto* rd = t->getAsCXXRecordDecl();
    if (!rd) return nullptr;
    static const char* const names[] = {"std::mutex",        "std::recursive_mutex", "std::timed_mutex",
                                        "std::recursive_timed_mutex", "std::shared_mutex",
                                        "std::shared_timed_mutex",    "std::lock_guard",
                                        "std::unique_lock",  "std::scoped_lock",     "std::shared_lock"};
    const std::string name = rd->getQualifiedNameAsString();
    for (const char* n : names)
        if (name == n) return n;
    return nullptr;
}

bool is_callback_class(const CXXRecordDecl* rd) {
    if (!rd) return false;
    if (rd->isLambda()) return true;
    const std::string name = rd->getQualifiedNameAsString();
    return name == "std::function" || name == "std::move_only_function" || name == "std::function_ref" ||
           name == "std::copyable_function";
}

const Expr* strip(const Expr* e) {
    while (true) {
        e = e->IgnoreParenImpCasts();
        if (const auto* m = dyn_cast<MaterializeTemporaryExpr>(e)) e = m->getSubExpr();
        else if (const auto* b = dyn_cast<CXXBindTemporaryExpr>(e)) e = b->getSubExpr();
        else if (const auto* c = dyn_cast<CXXConstructExpr>(e); c && c->getNumArgs() == 1 &&
                                                               (c->getConstructor()->isCopyOrMoveConstructor() ||
                                                                c->getConstructor()->isConvertingConstructor(false)))
            e = c->getArg(0);
        else if (const auto* f = dyn_cast<CXXFunctionalCastExpr>(e)) e = f->getSubExpr();
        else return e;
    }
}

// Whether a statement (not entering lambdas) calls a spawner; the first such call in `found`.
const FunctionDecl* find_spawn(const Stmt* s) {
    if (!s || isa<LambdaExpr>(s)) return nullptr;
    if (const auto* call = dyn_cast<CallExpr>(s); call && is_spawner(call->getDirectCallee()))
        return call->getDirectCallee();
    if (const auto* ctor = dyn_cast<CXXConstructExpr>(s); ctor && is_spawner(ctor->getConstructor()))
        return ctor->getConstructor();
    for (const Stmt* c : s->children())
        if (const FunctionDecl* f = find_spawn(c)) return f;
    return nullptr;
}

// The functions a body calls (not entering lambdas, whose bodies run when they are called).
void collect_callees(const Stmt* s, std::set<const FunctionDecl*>& out) {
    if (!s || isa<LambdaExpr>(s)) return;
    if (const auto* call = dyn_cast<CallExpr>(s); call && call->getDirectCallee())
        out.insert(call->getDirectCallee()->getCanonicalDecl());
    if (const auto* ctor = dyn_cast<CXXConstructExpr>(s)) out.insert(ctor->getConstructor()->getCanonicalDecl());
    for (const Stmt* c : s->children()) collect_callees(c, out);
}

class CallGraph : public RecursiveASTVisitor<CallGraph> {
public:
    bool shouldVisitTemplateInstantiations() const { return true; }
    bool VisitFunctionDecl(FunctionDecl* fd) {
        if (fd->doesThisDeclarationHaveABody() && !fd->isDependentContext()) add(fd);
        return true;
    }
    bool VisitLambdaExpr(LambdaExpr* e) {
        if (const CXXMethodDecl* op = e->getCallOperator(); op && !op->isDependentContext()) add(op);
        return true;
    }
    // Fills inferred_spawners.
    void solve() {
        bool changed = true;
        while (changed) {
            changed = false;
            for (const auto& [fd, callees] : callees_) {
                if (inferred_spawners.count(fd)) continue;
                for (const FunctionDecl* c : callees)
                    if (is_spawner(c)) {
                        inferred_spawners.insert(fd);
                        changed = true;
                        break;
                    }
            }
        }
    }

private:
    void add(const FunctionDecl* fd) {
        const Stmt* body = fd->getBody();
        if (!body || isa<CoroutineBodyStmt>(body)) return;  // calling a coroutine only makes its task
        collect_callees(body, callees_[fd->getCanonicalDecl()]);
    }
    std::map<const FunctionDecl*, std::set<const FunctionDecl*>> callees_;
};

bool is_header(llvm::StringRef file) {
    return !(file.ends_with(".cpp") || file.ends_with(".cc") || file.ends_with(".cxx") || file.ends_with(".c"));
}

class Checker {
public:
    explicit Checker(ASTContext& ctx) : ctx_(ctx), diags_(ctx.getDiagnostics()) {
        auto id = [&](llvm::StringRef text) {
            return diags_.getDiagnosticIDs()->getCustomDiagID(DiagnosticIDs::Error, text);
        };
        co_await_ = id("%0 with lock '%1' held: the coroutine may resume on another thread, and "
                       "others wait on the lock meanwhile; release the lock first");
        spawn_ = id("call of '%0' with lock '%1' held: it may run a coroutine at once on this "
                    "thread; release the lock first");
        callback_ = id("callback called with lock '%0' held: it may run a coroutine at once on "
                       "this thread; release the lock first");
        spawning_lambda_ = id("a lambda that calls '%0' passed to a call with lock '%1' held; "
                              "release the lock first");
        undeclared_ = id("'%0' calls '%1', which may run a coroutine at once, but is not declared "
                         "VZ_SPAWNS on its first declaration");
        override_ = id("'%0' may run a coroutine at once (VZ_SPAWNS) but overrides '%1', which is "
                       "not declared VZ_SPAWNS");
        std_type_ = id("'%0' is not followed by the lock checks: use vz::Mutex, vz::SharedMutex, "
                       "vz::Lock, vz::SharedLock (base/lock.hpp)");
    }

    bool skipped(SourceLocation loc) const {
        const SourceManager& sm = ctx_.getSourceManager();
        return loc.isInvalid() || sm.isInSystemHeader(sm.getExpansionLoc(loc));
    }

    void check_type(const DeclaratorDecl* d) {
        if (skipped(d->getLocation())) return;
        const SourceManager& sm = ctx_.getSourceManager();
        llvm::StringRef file = sm.getFilename(sm.getExpansionLoc(d->getLocation()));
        if (file.ends_with("base/lock.hpp")) return;
        if (const char* name = banned_std_type(d->getType())) report(d->getLocation(), std_type_) << name;
    }

    void check_function(const FunctionDecl* fd, bool is_lambda) {
        const Stmt* body = fd->getBody();
        if (!body || skipped(fd->getLocation())) return;
        const bool coroutine = isa<CoroutineBodyStmt>(body);
        callbacks_allowed_ = false;
        for (const FunctionDecl* r : declared_as(fd)->redecls())
            callbacks_allowed_ = callbacks_allowed_ || has_annotation(r, "vz::callbacks_under_lock");
        held_.clear();
        scope_.clear();
        switch_entry_.clear();
        walk(body);
        if (is_lambda || coroutine) return;
        const FunctionDecl* decl = declared_as(fd);
        const SourceManager& sm = ctx_.getSourceManager();
        // A function declared in a header may be called from other translation units, which see
        // only its declaration: it must say that it spawns. One of a source file is followed
        // through its body by the calls of that file.
        const bool in_header = is_header(sm.getFilename(sm.getExpansionLoc(decl->getLocation())));
        if (const FunctionDecl* callee = find_spawn(body); callee && in_header && !is_declared_spawner(fd))
            report(decl->getLocation(), undeclared_) << decl->getQualifiedNameAsString()
                                                     << callee->getQualifiedNameAsString();
        if (const auto* md = dyn_cast<CXXMethodDecl>(fd); md && is_spawner(fd))
            for (const CXXMethodDecl* o : md->overridden_methods())
                // (A library's method cannot say so; its callers are the library's.)
                if (!is_declared_spawner(o) && !skipped(o->getLocation()))
                    report(decl->getLocation(), override_) << md->getQualifiedNameAsString()
                                                           << o->getQualifiedNameAsString();
    }

private:
    using Held = std::set<const VarDecl*>;

    DiagnosticBuilder report(SourceLocation loc, unsigned id) {
        // A template's instantiations report at the same places: once is enough.
        if (!reported_.insert({loc.getRawEncoding(), id}).second) {
            return diags_.Report(SourceLocation(), silent_id());
        }
        return diags_.Report(loc, id);
    }
    unsigned silent_id() {
        return diags_.getDiagnosticIDs()->getCustomDiagID(DiagnosticIDs::Ignored, "duplicate lock check finding");
    }

    std::string held_name() const {
        std::string names;
        for (const VarDecl* v : held_) {
            if (!names.empty()) names += "', '";
            names += v->getNameAsString();
        }
        return names;
    }

    void join(const Held& other) { held_.insert(other.begin(), other.end()); }

    // Ends the scope opened at `mark`: its locks are released.
    void close_scope(size_t mark) {
        for (size_t i = mark; i < scope_.size(); ++i) held_.erase(scope_[i]);
        scope_.resize(mark);
    }

    void walk_twice(const std::vector<const Stmt*>& parts) {
        const Held entry = held_;
        for (const Stmt* p : parts) walk(p);
        join(entry);
        for (const Stmt* p : parts) walk(p);
        join(entry);
    }

    void walk(const Stmt* s) {
        if (!s) return;
        if (isa<LambdaExpr>(s) || isa<BlockExpr>(s)) return;  // their bodies run on their own
        if (const auto* cs = dyn_cast<CompoundStmt>(s)) {
            size_t mark = scope_.size();
            for (const Stmt* c : cs->body()) {
                if (isa<SwitchCase>(c) && !switch_entry_.empty()) join(switch_entry_.back());
                walk(c);
            }
            close_scope(mark);
            return;
        }
        if (const auto* sc = dyn_cast<SwitchCase>(s)) {
            if (!switch_entry_.empty()) join(switch_entry_.back());
            walk(sc->getSubStmt());
            return;
        }
        if (const auto* ds = dyn_cast<DeclStmt>(s)) {
            for (const Decl* d : ds->decls()) {
                const auto* vd = dyn_cast<VarDecl>(d);
                if (!vd) continue;
                walk(vd->getInit());
                if (vd->hasLocalStorage() && is_lock_type(vd->getType())) {
                    held_.insert(vd);
                    scope_.push_back(vd);
                }
            }
            return;
        }
        if (const auto* is = dyn_cast<IfStmt>(s)) {
            size_t mark = scope_.size();
            walk(is->getInit());
            if (is->getConditionVariableDeclStmt()) walk(is->getConditionVariableDeclStmt());
            else walk(is->getCond());
            const Held entry = held_;
            walk(is->getThen());
            Held after_then = held_;
            held_ = entry;
            walk(is->getElse());
            join(after_then);
            close_scope(mark);
            return;
        }
        if (const auto* fs = dyn_cast<ForStmt>(s)) {
            size_t mark = scope_.size();
            walk(fs->getInit());
            walk_twice({fs->getConditionVariableDeclStmt(), fs->getCond(), fs->getBody(), fs->getInc()});
            close_scope(mark);
            return;
        }
        if (const auto* rs = dyn_cast<CXXForRangeStmt>(s)) {
            size_t mark = scope_.size();
            walk(rs->getInit());
            walk(rs->getRangeInit());
            walk_twice({rs->getLoopVarStmt(), rs->getBody()});
            close_scope(mark);
            return;
        }
        if (const auto* ws = dyn_cast<WhileStmt>(s)) {
            size_t mark = scope_.size();
            walk_twice({ws->getConditionVariableDeclStmt(), ws->getCond(), ws->getBody()});
            close_scope(mark);
            return;
        }
        if (const auto* dos = dyn_cast<DoStmt>(s)) {
            walk_twice({dos->getBody(), dos->getCond()});
            return;
        }
        if (const auto* ss = dyn_cast<SwitchStmt>(s)) {
            size_t mark = scope_.size();
            walk(ss->getInit());
            if (ss->getConditionVariableDeclStmt()) walk(ss->getConditionVariableDeclStmt());
            else walk(ss->getCond());
            const Held entry = held_;
            switch_entry_.push_back(entry);
            walk(ss->getBody());
            switch_entry_.pop_back();
            join(entry);
            close_scope(mark);
            return;
        }
        if (const auto* ts = dyn_cast<CXXTryStmt>(s)) {
            const Held entry = held_;
            walk(ts->getTryBlock());
            join(entry);
            const Held after_try = held_;
            for (unsigned i = 0; i < ts->getNumHandlers(); ++i) {
                held_ = after_try;
                walk(ts->getHandler(i)->getHandlerBlock());
                join(after_try);
            }
            return;
        }
        if (const auto* cb = dyn_cast<CoroutineBodyStmt>(s)) {
            walk(cb->getBody());
            return;
        }
        if (const auto* ce = dyn_cast<CoroutineSuspendExpr>(s)) {
            walk(ce->getOperand());
            if (!held_.empty())
                report(ce->getBeginLoc(), co_await_) << (isa<CoyieldExpr>(ce) ? "co_yield" : "co_await")
                                                     << held_name();
            return;
        }
        if (const auto* dce = dyn_cast<DependentCoawaitExpr>(s)) {
            walk(dce->getOperand());
            if (!held_.empty()) report(dce->getBeginLoc(), co_await_) << "co_await" << held_name();
            return;
        }
        if (const auto* call = dyn_cast<CallExpr>(s)) {
            for (const Stmt* c : call->children()) walk(c);
            check_call(call);
            return;
        }
        if (const auto* ctor = dyn_cast<CXXConstructExpr>(s)) {
            for (const Stmt* c : ctor->children()) walk(c);
            if (!held_.empty() && is_spawner(ctor->getConstructor()))
                report(ctor->getBeginLoc(), spawn_) << ctor->getConstructor()->getQualifiedNameAsString()
                                                    << held_name();
            check_arguments(ctor->arguments(), ctor->getBeginLoc());
            return;
        }
        for (const Stmt* c : s->children()) walk(c);
    }

    template <class Args>
    void check_arguments(const Args& args, SourceLocation loc) {
        if (held_.empty()) return;
        for (const Expr* a : args) {
            if (!a) continue;
            if (const auto* lambda = dyn_cast<LambdaExpr>(strip(a)))
                if (const FunctionDecl* callee = find_spawn(lambda->getBody()))
                    report(a->getBeginLoc().isValid() ? a->getBeginLoc() : loc, spawning_lambda_)
                        << callee->getQualifiedNameAsString() << held_name();
        }
    }

    void check_call(const CallExpr* call) {
        // lock.unlock() / lock.lock() on a lock of this function.
        if (const auto* mc = dyn_cast<CXXMemberCallExpr>(call)) {
            if (const auto* ref = dyn_cast<DeclRefExpr>(mc->getImplicitObjectArgument()->IgnoreParenImpCasts())) {
                const auto* vd = dyn_cast<VarDecl>(ref->getDecl());
                if (vd && std::find(scope_.begin(), scope_.end(), vd) != scope_.end() && mc->getMethodDecl()) {
                    const std::string name = mc->getMethodDecl()->getNameAsString();
                    if (name == "unlock") {
                        held_.erase(vd);
                        return;
                    }
                    if (name == "lock") {
                        held_.insert(vd);
                        return;
                    }
                }
            }
        }
        if (held_.empty()) return;
        const FunctionDecl* callee = call->getDirectCallee();
        const auto* lambda = dyn_cast_or_null<CXXMethodDecl>(callee);
        if (is_spawner(callee) && !(lambda && lambda->getParent()->isLambda())) {
            report(call->getBeginLoc(), spawn_) << callee->getQualifiedNameAsString() << held_name();
            return;
        }
        if (const auto* op = dyn_cast<CXXOperatorCallExpr>(call); op && op->getOperator() == OO_Call) {
            const auto* md = dyn_cast_or_null<CXXMethodDecl>(callee);
            // A lambda of this file is followed into its body; other callbacks are not known.
            if (md && md->getParent()->isLambda() ? lambda_may_run(md, 0)
                                                  : md && is_callback_class(md->getParent())) {
                if (!callbacks_allowed_) report(call->getBeginLoc(), callback_) << held_name();
                return;
            }
        }
        if (!callee && !call->getCallee()->isTypeDependent() && !call->isTypeDependent() &&
            !isa<CXXPseudoDestructorExpr>(call->getCallee()->IgnoreParenImpCasts()) &&
            !isa<UnresolvedLookupExpr>(call->getCallee()->IgnoreParenImpCasts()) &&
            !isa<CXXDependentScopeMemberExpr>(call->getCallee()->IgnoreParenImpCasts()) &&
            !isa<UnresolvedMemberExpr>(call->getCallee()->IgnoreParenImpCasts())) {
            if (!callbacks_allowed_) report(call->getBeginLoc(), callback_) << held_name();
            return;
        }
        check_arguments(call->arguments(), call->getBeginLoc());
    }

    // Whether a lambda's body spawns or calls a callback that is not a lambda of this file.
    bool lambda_may_run(const CXXMethodDecl* op, int depth) const {
        if (is_spawner(op)) return true;
        if (depth > 8 || !op->getBody()) return depth > 8;
        return calls_callback(op->getBody(), depth);
    }
    bool calls_callback(const Stmt* s, int depth) const {
        if (!s || isa<LambdaExpr>(s)) return false;
        if (const auto* call = dyn_cast<CallExpr>(s)) {
            const FunctionDecl* callee = call->getDirectCallee();
            const auto* md = dyn_cast_or_null<CXXMethodDecl>(callee);
            if (md && md->getParent()->isLambda() && md->getOverloadedOperator() == OO_Call) {
                if (lambda_may_run(md, depth + 1)) return true;
            } else if (md && md->getOverloadedOperator() == OO_Call && is_callback_class(md->getParent())) {
                return true;
            } else if (!callee && !call->isTypeDependent() && !call->getCallee()->isTypeDependent() &&
                       !isa<CXXPseudoDestructorExpr>(call->getCallee()->IgnoreParenImpCasts())) {
                return true;
            }
        }
        for (const Stmt* c : s->children())
            if (calls_callback(c, depth)) return true;
        return false;
    }

    ASTContext& ctx_;
    DiagnosticsEngine& diags_;
    bool callbacks_allowed_ = false;
    unsigned co_await_, spawn_, callback_, spawning_lambda_, undeclared_, override_, std_type_;
    Held held_;
    std::vector<const VarDecl*> scope_;
    std::vector<Held> switch_entry_;
    std::set<std::pair<unsigned, unsigned>> reported_;
};

class Visitor : public RecursiveASTVisitor<Visitor> {
public:
    explicit Visitor(ASTContext& ctx) : checker_(ctx) {}
    bool shouldVisitTemplateInstantiations() const { return true; }

    bool VisitFunctionDecl(FunctionDecl* fd) {
        if (const auto* md = dyn_cast<CXXMethodDecl>(fd); md && md->getParent()->isLambda()) return true;
        if (fd->doesThisDeclarationHaveABody() && !fd->isDependentContext()) checker_.check_function(fd, false);
        return true;
    }
    bool VisitLambdaExpr(LambdaExpr* e) {
        const CXXMethodDecl* op = e->getCallOperator();
        if (op && !op->isDependentContext()) checker_.check_function(op, true);
        return true;
    }
    bool VisitVarDecl(VarDecl* d) {
        checker_.check_type(d);
        return true;
    }
    bool VisitFieldDecl(FieldDecl* d) {
        checker_.check_type(d);
        return true;
    }

private:
    Checker checker_;
};

class Consumer : public ASTConsumer {
public:
    void HandleTranslationUnit(ASTContext& ctx) override {
        if (ctx.getDiagnostics().hasFatalErrorOccurred()) return;
        CallGraph graph;
        graph.TraverseDecl(ctx.getTranslationUnitDecl());
        graph.solve();
        Visitor(ctx).TraverseDecl(ctx.getTranslationUnitDecl());
    }
};

class Action : public PluginASTAction {
protected:
    std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance&, llvm::StringRef) override {
        return std::make_unique<Consumer>();
    }
    bool ParseArgs(const CompilerInstance&, const std::vector<std::string>&) override { return true; }
    ActionType getActionType() override { return AddBeforeMainAction; }
};

}  // namespace

static FrontendPluginRegistry::Add<Action> registration("vz-lock-check",
                                                        "no blocking lock held where a coroutine can run");
