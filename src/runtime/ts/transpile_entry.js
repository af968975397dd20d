// The transpiler runtime's entry point, joined after the TypeScript compiler (which declares the
// global `ts`) into one script and compiled to bytecode with it at build time.
//
// kivoTranspile(source, fileName) -> { output } | { error }: one module transpiled alone, types
// stripped and nothing checked; the output ends with its source map as an inline comment.
var kivoTranspile = (() => {
  "use strict";
  const compilerOptions = {
    module: ts.ModuleKind.ESNext,
    target: ts.ScriptTarget.ES2020,
    inlineSourceMap: true,
    // Every file is a module, as the runtime loads it: a .ts file without imports or exports
    // comes out as a .mts file would.
    moduleDetection: ts.ModuleDetectionKind.Force,
    // Type-only imports are elided, not kept as written.
    verbatimModuleSyntax: false,
  };
  const formatHost = {
    getCanonicalFileName: (name) => name,
    getCurrentDirectory: () => "",
    getNewLine: () => "\n",
  };
  return (source, fileName) => {
    const result = ts.transpileModule(source, { compilerOptions, fileName, reportDiagnostics: true });
    const errors = (result.diagnostics || []).filter(
      (diagnostic) => diagnostic.category === ts.DiagnosticCategory.Error);
    if (errors.length > 0) return { error: ts.formatDiagnostics(errors, formatHost).trimEnd() };
    return { output: result.outputText };
  };
})();
