// The one rule for "the same account": two wallet addresses name the same account when both
// are given and they match in any case (an address is hex; its checksum is only its case).
// An empty or missing address is nobody's: never the same account as anything, not even
// another empty one. Kept tiny and free of imports: the lazy chunks use it too.

// Whether `a` and `b` name the same account.
export const sameAccount = (a: string | null | undefined, b: string | null | undefined): boolean =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

// The form an address is stored and sent in where it stands for its account (lower case).
export const accountKey = (address: string): string => address.toLowerCase();
