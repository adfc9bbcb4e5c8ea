// What a browser has as a global and node 18 has only as a module; the test bundles take it from
// here (esbuild's inject), so that the viewer's code runs unchanged under every supported node.
export { webcrypto as crypto } from "node:crypto";
