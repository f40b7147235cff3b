/*
 * Builds a Masker once from keys, patterns and options, then lends its parts to each walk. The
 * steps of compile that return an error come first, before the key sets are filled. Each masking
 * call makes a short-lived MaskRules through rules() and passes it to the free functions that do
 * the work.
 */
#include "masking/masker.hpp"

#include "binding/must.hpp"
#include "masking/deep_reader.hpp"
#include "masking/mask.hpp"
#include "masking/walk.hpp"

namespace tamblor {
namespace {

Ref tuple_of_texts(const std::vector<std::string>& texts) {
    Ref tuple = must_new_tuple(static_cast<Py_ssize_t>(texts.size()));
    for (std::size_t index = 0; index < texts.size(); ++index) {
        // PyTuple_SetItem takes the reference over, and a fresh tuple cannot refuse it.
        (void)PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(index),
                              must_new_str(texts[index]).release());
    }
    return tuple;
}

} // namespace

Result<Masker> Masker::compile(const std::vector<std::string>& sensitive_keys,
                               const std::vector<std::string>& patterns, MaskOptions options,
                               Ref item_types) {
    Result<PatternSet> compiled = PatternSet::compile(patterns);
    if (!compiled) {
        return std::move(compiled).error();
    }
    if (options.deep) {
        if (Status prepared = prepare_deep_shapes(); !prepared) {
            return std::move(prepared).error();
        }
    }
    SensitiveSet keys(sensitive_keys.size());
    KeyWords words(options.words ? sensitive_keys.size() : 0);
    for (const std::string& key : sensitive_keys) {
        // With the word rule on, `api_key` is held twice: whole for the exact rule and as `apikey`
        // for the word rule.
        keys.add(key);
        if (options.words) {
            words.add(key);
        }
    }
    Masker masker(std::move(keys), std::move(words), std::move(compiled).value(), options);
    masker.key_texts_ = tuple_of_texts(sensitive_keys);
    masker.pattern_texts_ = tuple_of_texts(patterns);
    masker.item_types_ = std::move(item_types);
    return masker;
}

MaskRules Masker::rules() const noexcept {
    // An empty tuple becomes null, which the rules take as no item types.
    PyObject* types = PyTuple_Size(item_types_.get()) > 0 ? item_types_.get() : nullptr;
    // The rules point into this Masker, so they must not outlive it. The memos sit behind
    // pointers, which lets a const method hand them out for writing.
    return {keys_, words_, patterns_, options_, types, memo_.get(), names_.get()};
}

Result<Ref> Masker::operator()(PyObject* data) const { return mask(data, rules()); }

bool Masker::walks(PyObject* value) const { return tamblor::walks(value, rules()); }

} // namespace tamblor
