class Options {
  /**
   * The value of an option.
   */
  get(key) {
    return this.values[key];
  }

  /**
   * The value of an option, or the fallback when it has none.
   */
  getOr(key, fallback) {
    return key in this.values ? this.values[key] : fallback;
  }

  /**
   * Where the value of an option came from.
   */
  source(key) {
    return this.sources[key];
  }
}
