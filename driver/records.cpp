// Request record → model record and lock list [112-126].
#include "../module/constants.hpp"
#include "keys.hpp"
#include "steps.hpp"

namespace qf {

namespace {

// [122-126] try: if point_info[i]["lock"]: lock.append(i)  except: pass
// Whatever goes wrong with one point entry skips that position; nothing of
// the discarded exception is left behind.
void note_if_locked(Frame& f, MainLocals& v, Py_ssize_t i) {
    except_clause(
        f, nullptr,
        [&] {
            f.at(123);
            Ref entry = getitem(v.point_info, i);
            Ref locked = getitem(entry, text::lock);
            if (truth(locked)) {
                f.at(124);
                append(v.lock, integer(i));
            }
        },
        [] {});
}

}  // namespace

void load_model(Frame& f, MainLocals& v) {
    f.at(112);
    v.model_id = getitem(v.info, text::Model_id);
    f.at(113);
    v.version = getitem(v.info, text::version);
    f.at(114);
    if (equals(v.version, text::v_test)) {
        f.at(115);
        Ref store = f.global(text::PCA_Test);
        v.res = call_method(store, text::get_model_by_ID, v.model_id.get());
    } else {
        f.at(117);
        Ref store = f.global(text::PCA_Test);
        v.res = call_method(store, text::get_model_by_id_and_version, v.model_id.get(), v.version.get());
    }
    f.at(118);
    v.lock = new_list();
    f.at(119);
    v.point_info = getitem(v.res, text::pointInfo);
    f.at(120);
    v.interval = getitem(getitem(v.info, text::Test_Data), text::interval);
    f.at(121);
    const Py_ssize_t n = length(v.point_info);
    for (Py_ssize_t i = 0; i < n; ++i) note_if_locked(f, v, i);
}

}  // namespace qf
