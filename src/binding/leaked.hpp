// Process-lifetime state that is never destroyed.
//
// No static destructor may run after the interpreter has finalised, and a detached worker must
// never meet a destroyed mutex, so these objects are made on first use and leaked on purpose.
#pragma once

namespace tamblor {

template <class T> T& leaked() {
    static T* const instance = new T();
    return *instance;
}

} // namespace tamblor
