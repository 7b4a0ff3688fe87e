// Stand-in for the character kit's preview until the kit lands.
export function preview() {
  throw new Error('The character preview isn’t available in this version of Kelo.');
}
