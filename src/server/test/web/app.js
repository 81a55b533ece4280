console.log("app <ok>");
