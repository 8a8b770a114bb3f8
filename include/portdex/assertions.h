/* Assertion failure reporting: the kinds of internal check and the
 * replaceable callback through which a failed check reports. */
#ifndef PORTDEX_ASSERTIONS_H
#define PORTDEX_ASSERTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  assertion_require = 0,
  assertion_ensure = 1,
  assertion_insist = 2,
  assertion_invariant = 3
} assertion_type;

typedef void (*assertion_failure_callback)(const char *file, int line, assertion_type type,
                                           const char *cond, int print_errno);

extern assertion_failure_callback __assertion_failed;

void set_assertion_failure_callback(assertion_failure_callback cb);
const char *assertion_type_to_text(assertion_type type);

#ifdef __cplusplus
}
#endif

#endif
