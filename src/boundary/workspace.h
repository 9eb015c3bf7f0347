// Workspace handles: native objects that outlive one call, owned by an R
// external pointer whose finalizer clears the address before it frees the
// object. A released or deserialised handle therefore has a null address, and
// every user reports it as released instead of touching freed memory.
//
// The pointer's tag is a symbol naming the kind of workspace (the class name
// where the handle has one). Users check it before reading the address, so
// that another external pointer (a registered routine's address, another
// kind of workspace) is rejected instead of being read or freed as ours. The
// tag survives serialisation, so a restored handle still reads as released.
#ifndef TARNWICK_BOUNDARY_WORKSPACE_H
#define TARNWICK_BOUNDARY_WORKSPACE_H

#include <Rcpp.h>

#include <memory>

namespace tarnwick::workspace {

// Finalizer: does nothing unless `handle` is an external pointer with a
// non-null address; clears the address first, then destroys the object.
template <typename T>
void finalize(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) return;
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr) return;
    R_ClearExternalPtr(handle);
    delete object;
}

// Whether `handle` is an external pointer tagged `tag`.
inline bool has_tag(SEXP handle, const char* tag) {
    return TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == Rf_install(tag);
}

// Wraps a completely built workspace. `class_name` may be null (no class
// attribute); `tag` defaults to the class name. The finalizer is not run
// when R exits.
template <typename T>
SEXP make_handle(std::unique_ptr<T> object, const char* class_name = nullptr,
                 const char* tag = nullptr) {
    if (tag == nullptr) tag = class_name;
    SEXP tag_symbol = tag == nullptr ? R_NilValue : Rf_install(tag);
    Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(object.get(), tag_symbol, R_NilValue));
    R_RegisterCFinalizerEx(handle, &finalize<T>, FALSE);
    object.release();
    if (class_name != nullptr) Rf_setAttrib(handle, R_ClassSymbol, Rf_mkString(class_name));
    return handle;
}

// Validation of a handle that carries a class: wrong object or class ->
// `invalid_message`; null address -> `released_message`.
template <typename T>
T* checked(SEXP handle, const char* class_name, const char* invalid_message,
           const char* released_message) {
    if (TYPEOF(handle) != EXTPTRSXP || !Rf_inherits(handle, class_name) ||
        !has_tag(handle, class_name))
        Rcpp::stop(invalid_message);
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr) Rcpp::stop(released_message);
    return object;
}

// Validation of a handle without a class: anything but an external pointer
// gives Rcpp's "Expecting an external pointer: [type=%s]." after the
// argument's name, an external pointer with another tag `not_ours`; the
// address may be null (the caller decides what a released handle means).
template <typename T>
T* address(SEXP handle, const char* tag, const char* argument, const char* not_ours) {
    if (TYPEOF(handle) != EXTPTRSXP)
        throw Rcpp::not_compatible("%s: Expecting an external pointer: [type=%s].", argument,
                                   Rf_type2char(TYPEOF(handle)));
    if (!has_tag(handle, tag)) Rcpp::stop(not_ours);
    return static_cast<T*>(R_ExternalPtrAddr(handle));
}

// Runs the finalizer at once (release routines). Safe on a released handle.
template <typename T>
void release(SEXP handle) {
    finalize<T>(handle);
}

}  // namespace tarnwick::workspace

#endif
