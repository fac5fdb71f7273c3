// The typed command map against the checked-in command list (tests/shell/command_list.json),
// which the native table must equal too: every command the panel serves is in the map with
// the same argument keys, the same optional marks and matching kinds, and the map names no
// command the panel does not serve.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

interface ListedKey {
  key: string;
  kind: string;
  optional: boolean;
}
interface ListedCommand {
  name: string;
  mode: string;
  keys: ListedKey[];
  result: string;
}

// The tests run in ui/.
const listFile = resolve("../tests/shell/command_list.json");
const mapFile = resolve("src/lib/hostBridge/commandMap.ts");
const listed: ListedCommand[] = JSON.parse(readFileSync(listFile, "utf8"));

// Names the page calls through the same door that are not commands: the host's own
// functions ("plugin:…|…"), and the gateway tool call the panel answers "not found".
const notCommands = (name: string) => name.startsWith("plugin:") || name === "invoke_gateway_tool";

interface MappedKey {
  optional: boolean;
  kind: string; // "text", "bool", "number", "list", "object", "other"; "+null" when null is allowed
}

function readCommandMap(): Map<string, Map<string, MappedKey>> {
  const program = ts.createProgram([mapFile], {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    types: [],
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.Bundler,
    jsx: ts.JsxEmit.ReactJSX,
    resolveJsonModule: true,
  });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(mapFile)!;
  const declaration = source.statements.find(
    (statement): statement is ts.InterfaceDeclaration =>
      ts.isInterfaceDeclaration(statement) && statement.name.text === "CommandMap",
  )!;
  const mapType = checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(declaration.name)!);

  const kindOf = (type: ts.Type): string => {
    const nullable = type.isUnion() && type.types.some((t) => t.flags & ts.TypeFlags.Null);
    const bare = checker.getNonNullableType(type);
    const parts = bare.isUnion() ? bare.types : [bare];
    const every = (flag: ts.TypeFlags) => parts.every((t) => t.flags & flag);
    let kind = "other";
    if (every(ts.TypeFlags.StringLike)) kind = "text";
    else if (every(ts.TypeFlags.BooleanLike)) kind = "bool";
    else if (every(ts.TypeFlags.NumberLike)) kind = "number";
    else if (checker.isArrayType(bare)) {
      const [item] = checker.getTypeArguments(bare as ts.TypeReference);
      kind = item.flags & ts.TypeFlags.StringLike ? "list" : "other";
    } else if (every(ts.TypeFlags.Object)) kind = "object";
    else if (bare.flags & (ts.TypeFlags.Unknown | ts.TypeFlags.Any)) kind = "any";
    return nullable ? `${kind}+null` : kind;
  };

  const commands = new Map<string, Map<string, MappedKey>>();
  for (const command of checker.getPropertiesOfType(mapType)) {
    const entry = checker.getTypeOfSymbol(command);
    const args = checker.getTypeOfSymbol(checker.getPropertyOfType(entry, "args")!);
    const keys = new Map<string, MappedKey>();
    for (const key of checker.getPropertiesOfType(args)) {
      const optional = (key.flags & ts.SymbolFlags.Optional) !== 0;
      keys.set(key.name, { optional, kind: kindOf(checker.getTypeOfSymbol(key)) });
    }
    commands.set(command.name, keys);
  }
  return commands;
}

// The kinds of the list and the types the map may give them. An optional key may also
// allow null, which the panel reads as absent; a required one may not.
const accepted: Record<string, string[]> = {
  text: ["text"],
  bool: ["bool"],
  u16: ["number"],
  u32: ["number"],
  u64: ["number"],
  list: ["list"],
  JSON: ["any", "object", "other", "text", "number", "bool", "list"],
  RunMode: ["text"],
  ContainerConfig: ["object", "any"],
  SetupOptions: ["object", "any"],
};

describe("the typed command map", () => {
  const map = readCommandMap();

  it("names exactly the commands of the list", () => {
    const mapped = [...map.keys()].filter((name) => !notCommands(name)).sort();
    expect(mapped).toEqual(listed.map((command) => command.name).sort());
  });

  it("gives each command the listed keys, optional marks and kinds", () => {
    const differences: string[] = [];
    for (const command of listed) {
      const keys = map.get(command.name);
      if (!keys) continue;
      const expected = command.keys.map((k) => k.key).sort();
      const actual = [...keys.keys()].sort();
      if (expected.join() !== actual.join()) {
        differences.push(`${command.name}: keys ${actual.join(",") || "none"}, listed ${expected.join(",") || "none"}`);
        continue;
      }
      for (const { key, kind, optional } of command.keys) {
        const mapped = keys.get(key)!;
        if (mapped.optional !== optional) differences.push(`${command.name}.${key}: optional ${mapped.optional}`);
        const [base, nullable] = mapped.kind.split("+");
        if (!accepted[kind].includes(base)) differences.push(`${command.name}.${key}: ${base} for ${kind}`);
        if (nullable && !optional) differences.push(`${command.name}.${key}: null allowed for a required key`);
      }
    }
    expect(differences).toEqual([]);
  });
});
