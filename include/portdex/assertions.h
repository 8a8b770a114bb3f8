/* Assertion failure reporting: the kinds of internal check and the
 * replaceable callback through which a failed check reports. See
 * libportdex(3). */
#ifndef PORTDEX_ASSERTIONS_H
#define PORTDEX_ASSERTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Held in an int. C++ callers get the fixed underlying type, so that a value
 * outside the four kinds (which assertion_type_to_text answers with a null
 * pointer) is a valid value there too. */
/* clang-format off */
typedef enum
#ifdef __cplusplus
    : int
#endif
{
  assertion_require = 0,
  assertion_ensure = 1,
  assertion_insist = 2,
  assertion_invariant = 3
} assertion_type;
/* clang-format on */

typedef void (*assertion_failure_callback)(const char *file, int line, assertion_type type,
                                           const char *cond, int print_errno);

extern assertion_failure_callback __assertion_failed;

void set_assertion_failure_callback(assertion_failure_callback cb);
const char *assertion_type_to_text(assertion_type type);

#ifdef __cplusplus
}
#endif

#endif
