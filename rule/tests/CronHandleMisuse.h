// Ways a rule script (or a careless native) can misuse cron handles: each
// case is a function body whose result, or the error it raises as
// "name: message", must be `expected`. Run in a heap of the test process
// and in the runtime program. Objects kept in globals live until the heap
// is destroyed.
#pragma once

namespace cronmisuse {

struct Case {
    const char* name;
    const char* body;
    const char* expected;
    // Uses copyHandle(from, to), a test native that copies the hidden
    // pointer of one object onto another.
    bool needsCopyHandle = false;
};

inline const Case kCases[] = {
    {"an object inheriting a handle is collected",
     "var h = jsMakeCron('0 * * * * *'); var o = Object.create(h); o = null; Duktape.gc();"
     " return jsCronNext(h, 0);",
     "60000"},
    {"a handle read through a prototype is not used", "return jsCronNext(Object.create(jsMakeCron('0 * * * * *')), 0);",
     "TypeError: cron_next: invalid cron object"},
    {"objects inheriting a handle live until the heap is destroyed",
     "var h = jsMakeCron('0 * * * * *'); inheritors = [Object.create(h), Object.create(h)]; return 'kept';", "kept"},
    {"the inherited finalizer called on an inheriting object",
     "var h = jsMakeCron('0 * * * * *'); var o = Object.create(h); Duktape.fin(o)(o); return jsCronNext(h, 0);",
     "60000"},
    {"the finalizer called on a frozen handle",
     "var h = jsMakeCron('0 * * * * *'); Object.freeze(h);"
     " try { Duktape.fin(h)(h); } catch (e) {} Duktape.gc(); return jsCronNext(h, 0);",
     "TypeError: cron_next: invalid cron object"},
    {"the finalizer moved to another object",
     "var h = jsMakeCron('0 * * * * *'); var p = {}; Duktape.fin(p, Duktape.fin(h)); p = null; Duktape.gc();"
     " return jsCronNext(h, 0);",
     "60000"},
    {"a handle whose finalizer is replaced is released with the heap",
     "var h = jsMakeCron('0 * * * * *'); Duktape.fin(h, function () {}); h = null; Duktape.gc(); return 'dropped';",
     "dropped"},
    {"a handle rebound between Cron objects",
     "var c = new Cron(); c.make_cron('0 * * * * *'); var d = new Cron(); d.cron_ptr = c.cron_ptr;"
     " c.make_cron('0 0 * * * *'); Duktape.gc(); return d.cron_next(0) + ' ' + c.cron_next(0);",
     "60000 3600000"},
    {"many inheriting objects collected",
     "for (var i = 0; i < 200; i++) Object.create(jsMakeCron('* * * * * *')); Duktape.gc(); return 'collected';",
     "collected"},
    {"a copied hidden pointer is no handle",
     "var o = {}; copyHandle(jsMakeCron('0 * * * * *'), o); return jsCronNext(o, 0);",
     "TypeError: cron_next: invalid cron object", true},
    {"an object with a copied hidden pointer is finalized",
     "var h = jsMakeCron('0 * * * * *'); var o = {}; copyHandle(h, o); Duktape.fin(o, Duktape.fin(h)); o = null;"
     " Duktape.gc(); return jsCronNext(h, 0);",
     "60000", true},
};

}  // namespace cronmisuse
