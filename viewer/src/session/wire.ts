// Which wire a connection asks the host for, and when switching "Sharp text"
// needs a connection of its own.
//
// The host fixes a connection's wire once, at its first picture lane, and never
// changes it on that connection. The multistream wire (every unit names its
// stream) carries the streams opened beside the primary, and no chroma lane;
// the single-stream wire carries the primary's chroma lane. A page that wants
// Sharp text asks for the single-stream wire, any other the multistream one.
// The host gives the multistream wire only where it has it, so what a
// connection ends up with is known once the primary's base lane begins.
//
//   const multistream = wire.ask(sharpText.wanted);  // in the greeting's caps
//   wire.saw(streams.multistream);                   // the primary's base lane began
//   if (wire.mismatch(sharpText.wanted)) reconnect();

export class WireChoice {
  /** The multistream wire was asked for on the open connection; null while none is open. */
  private asked: boolean | null = null;
  /** The wire the host gave the open connection, once its primary's base lane showed it. */
  private got: boolean | null = null;
  /** Whether this host gives the multistream wire when asked, once a connection that asked for it showed it. */
  private host: boolean | null = null;

  /** A connection greets the host: the wire to ask for (true for multistream). */
  ask(sharpText: boolean): boolean {
    this.asked = !sharpText;
    this.got = null;
    return this.asked;
  }

  /** The open connection's primary base lane began; `multistream` whether its units name their stream. */
  saw(multistream: boolean): void {
    if (this.asked === null || this.got !== null) return;
    this.got = multistream;
    if (this.asked) this.host = multistream;
  }

  /** The connection ended: the next one asks again. */
  ended(): void {
    this.asked = null;
    this.got = null;
  }

  /** The multistream wire on the open connection: given, or to be given; null while none is open. */
  get multistream(): boolean | null {
    if (this.asked === null) return null;
    if (this.got !== null) return this.got;
    return this.asked ? this.host !== false : false;
  }

  /**
   * Whether the open connection's wire keeps the page from what Sharp text now asks: chroma needs the
   * single-stream wire; with Sharp text off the page wants the multistream one (the Screens panel),
   * unless this host is known not to give it.
   */
  mismatch(sharpText: boolean): boolean {
    const wire = this.multistream;
    if (wire === null) return false;
    return sharpText ? wire : !wire && this.host !== false;
  }
}

/** What the page says when Sharp text moves the session to a new connection. */
export function rewireNotice(sharpText: boolean, extraScreens: number): string {
  if (!sharpText) return 'Sharp text is off: reconnecting so other screens can be opened beside this one.';
  const extras = extraScreens > 0 ? ' Screens opened beside this one close while Sharp text is on.' : '';
  return `Sharp text is on: reconnecting on a connection that carries it.${extras}`;
}
