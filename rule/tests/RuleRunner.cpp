/*
 * Runs run_js once and exits with 0, whatever the script did.
 */
#include "rule/rule.h"

int main()
{
    run_js();
    return 0;
}
